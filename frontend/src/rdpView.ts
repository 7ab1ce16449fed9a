// The view of an RDP tab: a toolbar (Ctrl+Alt+Del, live figures, status, the accept button of a changed
// certificate) and a stage whose canvas shows the remote desktop as its updates arrive and turns the
// canvas's mouse, wheel and key events into input records, one batch per animation frame.
import { api, copyText, errorText, readClipboardText, sessionChannel } from './api';
import { currentLocale, onLanguageChange, translator } from './i18n';
import {
  certificateRefusal,
  ctrlAltDel,
  FIGURES_MS,
  figuresText,
  frameFits,
  initialSize,
  InputBatch,
  isAutoSize,
  noticeLines,
  type NoticeContent,
  pointerPosition,
  RESIZE_DELAY_MS,
  resizeTarget,
  scancodeOf,
  stageSize,
  wheelInputs,
} from './rdpLogic';
import { terminalStrings } from './strings';
import { ignore, SessionLifecycle, type SessionChannelFactory, type SessionView, type ViewOptions } from './sessionView';
import type { Connection, RdpInput } from './types';
import { el, icon } from './ui';

const t = translator(terminalStrings);

export interface RdpDeps {
  api: Pick<typeof api, 'rdpOpen' | 'rdpInput' | 'rdpResize' | 'rdpClipboard' | 'closeSession'>;
  sessionChannel: SessionChannelFactory;
  copyText: (text: string) => Promise<void>;
  readClipboardText: () => Promise<string>;
  requestFrame: (callback: () => void) => void;
}

export const defaultRdpDeps: RdpDeps = {
  api,
  sessionChannel,
  copyText,
  readClipboardText,
  requestFrame: (callback) => requestAnimationFrame(callback),
};

export function RdpView(
  connection: Connection,
  options: ViewOptions,
  container: HTMLElement,
  deps: RdpDeps = defaultRdpDeps,
): SessionView {
  let connected = false;
  let status: () => string = () => '';
  let frames = 0;
  let bytes = 0;
  let lastClipboard = '';
  let frameRequested = false;
  let resizeTimer: ReturnType<typeof setTimeout> | null = null;
  const batch = new InputBatch();
  const auto = isAutoSize(connection.rdp);

  container.classList.add('rdp-view');
  const toolbar = el('div', 'rdp-toolbar');
  const cad = el('button', 'tool');
  cad.append(icon('keyboard'), document.createTextNode('Ctrl+Alt+Del'));
  const stats = el('span', 'rdp-stats');
  const statsText = document.createTextNode('');
  stats.append(icon('bolt'), statsText);
  const statusEl = el('span', 'rdp-status');
  const accept = el('button', 'tool rdp-accept');
  accept.hidden = true;
  toolbar.append(cad, stats, statusEl, accept);
  const stage = el('div', 'rdp-stage');
  const canvas = el('canvas');
  canvas.tabIndex = 0;
  // Over the picture: why the session ended or the open was refused, in full, with a changed certificate's
  // fingerprints and the second step of accepting it.
  const notice = el('div', 'rdp-notice');
  notice.hidden = true;
  stage.append(canvas, notice);
  container.append(toolbar, stage);
  const context = canvas.getContext('2d', { alpha: false });

  let noticeContent: NoticeContent | null = null;
  let confirming = false;
  const renderNotice = () => {
    notice.hidden = noticeContent === null;
    if (noticeContent === null) {
      notice.replaceChildren();
      return;
    }
    const lines = noticeLines(t, noticeContent, `${connection.host}:${connection.port}`);
    const children: HTMLElement[] = lines.map((line) => el('p', `rdp-notice-${line.kind}`, line.text));
    if (confirming && noticeContent.kind === 'certChanged') {
      const question = el('p', 'rdp-notice-question', t('rdp.certQuestion', { target: `${connection.host}:${connection.port}` }));
      const yes = el('button', 'tool rdp-accept-confirm', t('rdp.certConfirm'));
      const no = el('button', 'tool rdp-accept-cancel', t('rdp.certCancel'));
      yes.addEventListener('click', () => connect(true));
      no.addEventListener('click', () => {
        confirming = false;
        renderNotice();
        accept.focus();
      });
      const actions = el('div', 'rdp-notice-actions');
      actions.append(yes, no);
      children.push(question, actions);
    }
    notice.replaceChildren(...children);
  };
  const showNotice = (content: NoticeContent | null) => {
    noticeContent = content;
    confirming = false;
    canvas.classList.toggle('ended', content !== null);
    renderNotice();
  };

  const renderTexts = () => {
    cad.title = t('rdp.cadTip');
    stats.title = t('rdp.statsTip');
    accept.textContent = t('rdp.acceptCert');
    const text = status();
    statusEl.textContent = text;
    statusEl.title = text;
    renderNotice();
  };
  const setStatus = (render: () => string, error = false) => {
    status = render;
    statusEl.classList.toggle('error', error);
    renderTexts();
  };
  const unsubscribe = onLanguageChange(renderTexts);

  const currentStage = () => stageSize(stage.clientWidth, stage.clientHeight);
  const size = initialSize(connection.rdp, currentStage());
  canvas.width = size.width;
  canvas.height = size.height;
  let last = { width: size.width, height: size.height };

  const showFigures = () => {
    statsText.textContent = figuresText(frames, bytes, canvas.width, canvas.height, currentLocale());
    frames = 0;
    bytes = 0;
  };
  showFigures();
  const figures = setInterval(showFigures, FIGURES_MS);

  // ---- input ----

  const flush = () => {
    frameRequested = false;
    const id = session.id;
    if (id === null || batch.size === 0) {
      batch.clear();
      return;
    }
    deps.api.rdpInput(id, batch.take()).catch(ignore);
  };
  const add = (...inputs: RdpInput[]) => {
    if (!session.live) return;
    for (const input of inputs) batch.add(input);
    if (!frameRequested) {
      frameRequested = true;
      deps.requestFrame(flush);
    }
  };
  // A release of everything held goes at once: animation frames stop while the window is hidden.
  const releaseAll = () => {
    const id = session.id;
    if (id === null) return;
    batch.add({ type: 'releaseAll' });
    deps.api.rdpInput(id, batch.take()).catch(ignore);
  };

  const position = (event: MouseEvent) => {
    const rect = canvas.getBoundingClientRect();
    return pointerPosition(
      event.clientX - rect.left,
      event.clientY - rect.top,
      { width: rect.width, height: rect.height },
      { width: canvas.width, height: canvas.height },
    );
  };
  canvas.addEventListener('pointermove', (event) => add({ type: 'mouseMove', ...position(event) }));
  canvas.addEventListener('pointerdown', (event) => {
    canvas.focus();
    add({ type: 'mouseMove', ...position(event) }, { type: 'mouseButton', button: event.button, pressed: true });
    event.preventDefault();
  });
  canvas.addEventListener('pointerup', (event) => {
    add({ type: 'mouseMove', ...position(event) }, { type: 'mouseButton', button: event.button, pressed: false });
    event.preventDefault();
  });
  canvas.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    event.stopPropagation();
    // WebKitGTK fires this at the right button's press and then gives no pointerup for that button: the release
    // goes now, so that the button does not stay down on the server (a second release is dropped there).
    if (event.button === 2) {
      add({ type: 'mouseMove', ...position(event) }, { type: 'mouseButton', button: 2, pressed: false });
    }
  });
  canvas.addEventListener(
    'wheel',
    (event) => {
      add(...wheelInputs(event.deltaX, event.deltaY));
      event.preventDefault();
    },
    { passive: false },
  );
  const key = (pressed: boolean) => (event: KeyboardEvent) => {
    const scancode = scancodeOf(event.code);
    if (scancode === null) return;
    event.preventDefault();
    add({ type: 'key', scancode, pressed });
  };
  canvas.addEventListener('keydown', key(true));
  canvas.addEventListener('keyup', key(false));
  canvas.addEventListener('blur', releaseAll);
  const windowBlur = () => {
    if (document.activeElement === canvas) releaseAll();
  };
  window.addEventListener('blur', windowBlur);
  canvas.addEventListener('focus', () => void pushClipboard());
  cad.addEventListener('click', () => {
    add(...ctrlAltDel());
    canvas.focus();
  });

  // ---- clipboard and size ----

  const pushClipboard = async () => {
    if (!session.live) return;
    let text: string;
    try {
      text = await deps.readClipboardText();
    } catch {
      return;
    }
    const id = session.id;
    if (id === null || text === '' || text === lastClipboard) return;
    lastClipboard = text;
    deps.api.rdpClipboard(id, text).catch(ignore);
  };

  const resizeStep = () => {
    if (!auto) return;
    if (resizeTimer !== null) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      resizeTimer = null;
      const id = session.id;
      if (id === null) return;
      const wanted = resizeTarget(currentStage(), last);
      if (!wanted) return;
      last = wanted;
      deps.api.rdpResize(id, wanted.width, wanted.height).catch(ignore);
    }, RESIZE_DELAY_MS);
  };
  const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(resizeStep) : null;
  observer?.observe(stage);

  // ---- the session ----

  const session = new SessionLifecycle(deps.sessionChannel, (id) => deps.api.closeSession(id), {
    frame: (message) => {
      switch (message.kind) {
        case 'desktopSize':
          if (canvas.width !== message.width || canvas.height !== message.height) {
            canvas.width = message.width;
            canvas.height = message.height;
          }
          last = { width: message.width, height: message.height };
          if (!connected) {
            connected = true;
            setStatus(() => t('rdp.connected'));
            canvas.focus();
          }
          return;
        case 'frame':
          if (!context || !frameFits(message)) return;
          context.putImageData(new ImageData(message.rgba, message.width, message.height), message.x, message.y);
          frames += 1;
          bytes += message.rgba.length;
          return;
        case 'clipboard':
          lastClipboard = message.text;
          deps.copyText(message.text).catch(ignore);
          return;
        case 'notice':
          toolbar.title = message.text;
          console.info('[rdp]', message.text);
          return;
        default:
          return;
      }
    },
    adopted: () => {
      options.onConnected(options.remember);
      options.onStateChange();
      void pushClipboard();
      resizeStep();
    },
    failed: (failure) => {
      const refusal = certificateRefusal(failure);
      // The vault's hint is about the password: it does not belong to a refused certificate.
      const key = options.secret === null && refusal === null ? 'rdp.connectFailedVault' : 'rdp.connectFailed';
      setStatus(() => t(key, { error: errorText(failure) }), true);
      accept.hidden = refusal === null;
      showNotice(refusal ?? { kind: 'failed', text: () => t(key, { error: errorText(failure) }) });
    },
    ended: (error) => {
      batch.clear();
      options.onStateChange();
      const text = () => (error !== null ? t('rdp.closedError', { error }) : t('rdp.closed'));
      setStatus(text, true);
      showNotice({ kind: 'ended', text });
    },
  });

  const connect = (acceptNewCertificate: boolean) => {
    if (!session.idle) return;
    connected = false;
    accept.hidden = true;
    showNotice(null);
    setStatus(() => t('rdp.connecting', { target: `${connection.host}:${connection.port}` }));
    session.open((channel) =>
      deps.api.rdpOpen(connection.id, options.secret, options.remember, size.width, size.height, channel, acceptNewCertificate),
    );
  };
  // Accepting is a second, deliberate step: the button asks, the notice's own button accepts.
  accept.addEventListener('click', () => {
    if (noticeContent?.kind !== 'certChanged') return;
    confirming = true;
    renderNotice();
    notice.querySelector<HTMLButtonElement>('.rdp-accept-cancel')?.focus();
  });
  connect(false);

  return {
    target: () => ({ sessionId: session.id, protocol: 'rdp', name: connection.name }),
    focus: () => canvas.focus(),
    shown: ignore,
    live: () => session.live,
    dispose: () => {
      session.dispose();
      clearInterval(figures);
      if (resizeTimer !== null) clearTimeout(resizeTimer);
      observer?.disconnect();
      window.removeEventListener('blur', windowBlur);
      unsubscribe();
    },
  };
}
