// Every string table of the front-end, by name.
import type { StringTable } from '../i18n';
import { copilotStrings } from './copilot';
import { errorStrings } from './errors';
import { filesStrings, importStrings } from './importFiles';
import { advancedStrings, mainStrings, serialStrings } from './main';
import { pageStrings } from './page';
import { localStrings, treeStrings, updateStrings } from './small';
import { terminalStrings, terminalToolsStrings } from './terminal';
import { vaultStrings } from './vault';

export {
  advancedStrings,
  copilotStrings,
  errorStrings,
  filesStrings,
  importStrings,
  localStrings,
  mainStrings,
  pageStrings,
  serialStrings,
  terminalStrings,
  terminalToolsStrings,
  treeStrings,
  updateStrings,
  vaultStrings,
};

export const allTables: Readonly<Record<string, StringTable>> = {
  error: errorStrings,
  main: mainStrings,
  serial: serialStrings,
  page: pageStrings,
  advanced: advancedStrings,
  tree: treeStrings,
  vault: vaultStrings,
  import: importStrings,
  copilot: copilotStrings,
  files: filesStrings,
  update: updateStrings,
  local: localStrings,
  terminal: terminalStrings,
  terminalTools: terminalToolsStrings,
};
