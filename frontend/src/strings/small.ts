// The small tables: connection tree and tab strip, local shell views, update check.
import type { StringTable } from '../i18n';

export const treeStrings: StringTable = {
  en: {
    'tree.noMatch': 'Nothing found.',
    'tree.empty': 'No connections yet. Click “New connection” or right-click here.',
    'tree.vaultKey': 'SSH key from the vault',
    'tree.savedSecret': 'Password saved in the vault',
    'tabs.close': 'Close',
    'tabs.closeOthers': 'Close others',
    'tabs.closeAll': 'Close all',
  },
  es: {
    'tree.noMatch': 'No se encontró nada.',
    'tree.empty': 'Aún no hay conexiones. Pulsa «Nueva conexión» o haz clic derecho aquí.',
    'tree.vaultKey': 'Clave SSH de la bóveda',
    'tree.savedSecret': 'Contraseña guardada en la bóveda',
    'tabs.close': 'Cerrar',
    'tabs.closeOthers': 'Cerrar las demás',
    'tabs.closeAll': 'Cerrar todas',
  },
  pt: {
    'tree.noMatch': 'Nada encontrado.',
    'tree.empty': 'Nenhuma conexão ainda. Clique em “Nova conexão” ou clique com o botão direito aqui.',
    'tree.vaultKey': 'Chave SSH do cofre',
    'tree.savedSecret': 'Senha salva no cofre',
    'tabs.close': 'Fechar',
    'tabs.closeOthers': 'Fechar as outras',
    'tabs.closeAll': 'Fechar todas',
  },
  zh: {
    'tree.noMatch': '未找到任何内容。',
    'tree.empty': '还没有连接。点击“新建连接”或在此处右键单击。',
    'tree.vaultKey': '来自保险库的 SSH 密钥',
    'tree.savedSecret': '密码已保存在保险库中',
    'tabs.close': '关闭',
    'tabs.closeOthers': '关闭其他',
    'tabs.closeAll': '全部关闭',
  },
};

export const localStrings: StringTable = {
  en: {
    'local.tabTip': 'Local terminal: {shell}',
    'local.openFailed': 'Could not open the local terminal: {error}',
    'local.reopenHint': 'Press Enter to start the terminal again.',
    'local.defaultShell': 'Default',
  },
  es: {
    'local.tabTip': 'Terminal local: {shell}',
    'local.openFailed': 'No se pudo abrir el terminal local: {error}',
    'local.reopenHint': 'Pulsa Intro para volver a iniciar el terminal.',
    'local.defaultShell': 'Predeterminado',
  },
  pt: {
    'local.tabTip': 'Terminal local: {shell}',
    'local.openFailed': 'Não foi possível abrir o terminal local: {error}',
    'local.reopenHint': 'Pressione Enter para iniciar o terminal de novo.',
    'local.defaultShell': 'Padrão',
  },
  zh: {
    'local.tabTip': '本地终端：{shell}',
    'local.openFailed': '无法打开本地终端：{error}',
    'local.reopenHint': '按 Enter 重新启动终端。',
    'local.defaultShell': '默认',
  },
};

export const updateStrings: StringTable = {
  en: {
    'update.check': 'Check for updates',
    'update.checking': 'Checking…',
    'update.upToDate': 'You are on the latest version.',
    'update.available': 'Version {version} is available. Download the new installer from the site.',
    'update.download': 'Open the download page',
    'update.notice': 'Halcyra {version} available',
    'update.noticeHint': "Opens the site's download page",
    'update.dismiss': "Don't remind me about this version",
    'update.error': "Couldn't check for updates: {error}",
    'update.openError': "Couldn't open the browser: {error}",
  },
  es: {
    'update.check': 'Buscar actualizaciones',
    'update.checking': 'Comprobando…',
    'update.upToDate': 'Tienes la versión más reciente.',
    'update.available': 'La versión {version} está disponible. Descarga el nuevo instalador desde el sitio web.',
    'update.download': 'Abrir la página de descarga',
    'update.notice': 'Halcyra {version} disponible',
    'update.noticeHint': 'Abre la página de descarga del sitio web',
    'update.dismiss': 'No recordármelo para esta versión',
    'update.error': 'No se pudieron buscar actualizaciones: {error}',
    'update.openError': 'No se pudo abrir el navegador: {error}',
  },
  pt: {
    'update.check': 'Verificar atualizações',
    'update.checking': 'Verificando…',
    'update.upToDate': 'Você está na versão mais recente.',
    'update.available': 'A versão {version} está disponível. Baixe o novo instalador no site.',
    'update.download': 'Abrir a página de download',
    'update.notice': 'Halcyra {version} disponível',
    'update.noticeHint': 'Abre a página de download do site',
    'update.dismiss': 'Não me lembrar desta versão',
    'update.error': 'Não foi possível verificar atualizações: {error}',
    'update.openError': 'Não foi possível abrir o navegador: {error}',
  },
  zh: {
    'update.check': '检查更新',
    'update.checking': '正在检查…',
    'update.upToDate': '您使用的是最新版本。',
    'update.available': '版本 {version} 已发布。请从网站下载新的安装程序。',
    'update.download': '打开下载页面',
    'update.notice': 'Halcyra {version} 可用',
    'update.noticeHint': '打开网站的下载页面',
    'update.dismiss': '不再提醒此版本',
    'update.error': '无法检查更新：{error}',
    'update.openError': '无法打开浏览器：{error}',
  },
};
