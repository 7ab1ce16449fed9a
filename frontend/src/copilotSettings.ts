// The copilot settings dialog: provider, model and base URLs with a form state per provider, the provider keys in
// the vault, a test call, saving, and the local MCP server (its state chip, port, token and client snippets).
// The dialog reads and replaces the copilot panel's one copy of the settings view through its host.
import { copilotApi, copyText, errorText, renderParts } from './api';
import {
  collectInput,
  claudeSnippet,
  formFromView,
  isProvider,
  jsonSnippet,
  keySaved,
  mcpChip,
  providerFields,
  providerNames,
  settingsFileError,
  shownFor,
  snippetPort,
  storeVisible,
  type FormState,
} from './copilotSettingsLogic';
import { onLanguageChange, translator } from './i18n';
import { codeBlock } from './markdown';
import { copilotStrings } from './strings';
import type { SettingsInput, SettingsView } from './types';
import { byId, el } from './ui';
import { nativeDialogs, type DialogPorts } from './vault';

const t = translator(copilotStrings);
const COPIED_MS = 1500;

/** The panel's side of the dialog: its copy of the settings view. */
export interface SettingsHost {
  view(): SettingsView | null;
  /** Replaces the panel's copy (every reply that carries a view) and refreshes the panel's approval control. */
  setView(view: SettingsView): void;
}

export type SettingsCommands = Pick<typeof copilotApi, 'settings' | 'saveSettings' | 'setKey' | 'test' | 'regenerateToken'>;

export interface SettingsDeps {
  host: SettingsHost;
  commands?: SettingsCommands;
  dialogs?: DialogPorts;
  copy?: (text: string) => Promise<void>;
}

type Deferred = (() => string) | null;

function setIcon(button: HTMLElement, name: string): void {
  button.querySelector('use')?.setAttribute('href', `#i-${name}`);
}

export class CopilotSettingsDialog {
  private readonly host: SettingsHost;
  private readonly commands: SettingsCommands;
  private readonly dialogs: DialogPorts;
  private readonly copy: (text: string) => Promise<void>;
  private readonly dialog = byId<HTMLDialogElement>('copilot-dialog');
  private readonly form = byId<HTMLFormElement>('copilot-form');
  private readonly model: HTMLInputElement;
  private readonly baseUrl: HTMLInputElement;
  private readonly apiKey: HTMLInputElement;
  private readonly enabled: HTMLInputElement;
  private readonly port: HTMLInputElement;
  private readonly token: HTMLInputElement;
  private readonly testButton = byId<HTMLButtonElement>('cps-test');
  private readonly testResult = byId('cps-test-result');
  private readonly keyState = byId('cps-key-state');
  private readonly removeKey = byId<HTMLButtonElement>('cps-remove-key');
  private readonly mcpState = byId('cps-mcp-state');

  private state: FormState | null = null;
  // Texts kept as functions, written again in the new language after a switch.
  private errorLine: Deferred = null;
  private keyError: Deferred = null;
  private keyStateText: Deferred = null;
  private mcpStateText: Deferred = null;
  private testText: Deferred = null;
  private copyTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(deps: SettingsDeps) {
    this.host = deps.host;
    this.commands = deps.commands ?? copilotApi;
    this.dialogs = deps.dialogs ?? nativeDialogs;
    this.copy = deps.copy ?? copyText;
    const field = (name: string) => this.form.elements.namedItem(name) as HTMLInputElement;
    this.model = field('model');
    this.baseUrl = field('baseUrl');
    this.apiKey = field('apiKey');
    this.enabled = field('mcpEnabled');
    this.port = field('mcpPort');
    this.token = field('mcpToken');

    for (const radio of this.radios()) radio.addEventListener('change', () => radio.checked && this.switchProvider(radio.value));
    byId('cps-save-key').addEventListener('click', () => void this.saveKey());
    this.removeKey.addEventListener('click', () => void this.deleteKey());
    this.testButton.addEventListener('click', () => void this.test());
    byId('cps-token-copy').addEventListener('click', () => void this.copyToken());
    byId('cps-token-new').addEventListener('click', () => void this.newToken());
    this.port.addEventListener('input', () => this.drawSnippets());
    this.form.addEventListener('submit', (event) => {
      const submitter = event.submitter as HTMLButtonElement | null;
      if (submitter && submitter.value !== 'save') return;
      event.preventDefault();
      void this.save();
    });
    this.dialog.addEventListener('close', () => {
      this.state = null;
      this.apiKey.value = '';
    });
    onLanguageChange(() => this.onLanguage());
  }

  get isOpen(): boolean {
    return this.dialog.open;
  }

  /** Loads the settings and opens the dialog on them; a failure shows in an alert and the dialog stays closed. */
  async open(): Promise<void> {
    let view: SettingsView;
    try {
      view = await this.commands.settings();
    } catch (error) {
      await this.dialogs.message(t('settings.loadError', { error: errorText(error) }), t('cps.title'), 'error');
      return;
    }
    this.host.setView(view);
    this.state = formFromView(view);
    this.enabled.checked = view.mcp.enabled;
    this.port.value = String(view.mcp.port);
    this.errorLine = null;
    this.testResult.classList.remove('ok', 'error');
    this.testText = null;
    this.testButton.disabled = false;
    this.drawProvider();
    this.drawMcp();
    this.renderError();
    this.writeDeferred();
    if (!this.dialog.open) this.dialog.showModal();
  }

  /** Draws the MCP state chip again (an mcp-status event while the dialog is open). */
  redrawMcpState(): void {
    if (this.dialog.open) this.drawChip();
  }

  private drawChip(): void {
    const view = this.host.view();
    if (!view) return;
    const chip = mcpChip(view.mcp);
    this.mcpState.dataset.state = chip.state;
    this.mcpStateText = () => t(chip.key, { port: chip.port, error: chip.error ? renderParts(chip.error) : '' });
    this.mcpState.textContent = this.mcpStateText();
  }

  // ---- Provider fields ----

  private radios(): HTMLInputElement[] {
    return [...this.form.querySelectorAll<HTMLInputElement>('input[name="provider"]')];
  }

  private drawProvider(): void {
    if (!this.state) return;
    const provider = this.state.provider;
    for (const radio of this.radios()) radio.checked = radio.value === provider;
    for (const marked of this.dialog.querySelectorAll<HTMLElement>('[data-providers]')) {
      marked.hidden = !shownFor(marked.dataset.providers ?? '', provider);
    }
    const fields = providerFields(this.state);
    this.model.value = fields.model;
    byId('copilot-models').replaceChildren(
      ...fields.suggestions.map((name) => {
        const option = el('option');
        option.value = name;
        return option;
      }),
    );
    if (fields.baseUrl !== null) this.baseUrl.value = fields.baseUrl;
    this.apiKey.value = '';
    this.setKeyError(null);
    this.drawKeyState();
  }

  private switchProvider(value: string): void {
    if (!this.state || !isProvider(value) || value === this.state.provider) return;
    this.state = { ...storeVisible(this.state, this.model.value, this.baseUrl.value), provider: value };
    this.drawProvider();
  }

  private drawKeyState(): void {
    const provider = this.state?.provider ?? 'ollama';
    const saved = keySaved(this.host.view(), provider);
    this.keyState.classList.toggle('ok', saved);
    this.keyStateText = () => t(saved ? 'settings.keySaved' : 'settings.keyNotSaved');
    this.keyState.textContent = this.keyStateText();
    this.removeKey.disabled = !saved;
  }

  // ---- Keys ----

  private async saveKey(): Promise<void> {
    const provider = this.state?.provider;
    if (!provider || provider === 'ollama') return;
    const key = this.apiKey.value.trim();
    if (key === '') {
      this.setKeyError(() => t('settings.keyEmpty'));
      return;
    }
    await this.sendKey(provider, key);
  }

  private async deleteKey(): Promise<void> {
    const provider = this.state?.provider;
    if (!provider || provider === 'ollama') return;
    const yes = await this.dialogs.confirm(t('settings.keyRemoveConfirm', { provider: providerNames[provider] }), t('cps.title'));
    if (yes) await this.sendKey(provider, null);
  }

  private async sendKey(provider: 'anthropic' | 'openai', key: string | null): Promise<void> {
    try {
      this.host.setView(await this.commands.setKey(provider, key));
      if (key !== null) this.apiKey.value = '';
      this.setKeyError(null);
    } catch (error) {
      this.setKeyError(() => errorText(error));
    }
    this.drawKeyState();
    this.renderError();
  }

  private setKeyError(text: Deferred): void {
    this.keyError = text;
    byId('cps-key-error').textContent = text ? text() : '';
  }

  // ---- Test and save ----

  /** The input of test and save; null (with the port error shown) when the port is not 1 to 65535. */
  private collect(): SettingsInput | null {
    const view = this.host.view();
    if (!view || !this.state) return null;
    this.state = storeVisible(this.state, this.model.value, this.baseUrl.value);
    const collected = collectInput(view, this.state, this.enabled.checked, this.port.value);
    if ('error' in collected) {
      this.setError(() => t(collected.error));
      return null;
    }
    this.setError(null);
    return collected.input;
  }

  private async test(): Promise<void> {
    const input = this.collect();
    if (!input) return;
    const result = this.testResult;
    result.classList.remove('ok', 'error');
    this.setTestText(() => t('settings.testing'));
    this.testButton.disabled = true;
    const key = this.apiKey.value.trim();
    try {
      const reply = await this.commands.test(input, key === '' ? null : key);
      result.classList.add('ok');
      this.setTestText(() => `${t('settings.testOk')} ${String(reply ?? '')}`);
    } catch (error) {
      result.classList.add('error');
      this.setTestText(() => errorText(error));
    } finally {
      this.testButton.disabled = false;
    }
  }

  private setTestText(text: Deferred): void {
    this.testText = text;
    this.testResult.textContent = text ? text() : '';
  }

  private async save(): Promise<void> {
    const input = this.collect();
    if (!input) return;
    try {
      const view = await this.commands.saveSettings(input);
      this.host.setView(view);
      this.dialog.close('save');
    } catch (error) {
      this.setError(() => errorText(error));
    }
  }

  // ---- MCP ----

  private drawMcp(): void {
    const view = this.host.view();
    if (!view) return;
    this.token.value = view.mcp.token;
    this.drawChip();
    this.drawSnippets();
  }

  private drawSnippets(): void {
    const view = this.host.view();
    if (!view) return;
    const port = snippetPort(this.port.value, view.mcp.port);
    const labels = { copy: t('copyCode'), copied: t('copied') };
    byId('cps-snippet-claude').replaceChildren(codeBlock(claudeSnippet(port, view.mcp.token), labels, 'shell'));
    byId('cps-snippet-json').replaceChildren(codeBlock(jsonSnippet(port, view.mcp.token), labels, 'json'));
  }

  private async copyToken(): Promise<void> {
    const view = this.host.view();
    if (!view) return;
    const button = byId('cps-token-copy');
    try {
      await this.copy(view.mcp.token);
    } catch {
      return;
    }
    setIcon(button, 'check');
    if (this.copyTimer) clearTimeout(this.copyTimer);
    this.copyTimer = setTimeout(() => {
      this.copyTimer = null;
      setIcon(button, 'copy');
    }, COPIED_MS);
  }

  private async newToken(): Promise<void> {
    if (!(await this.dialogs.confirm(t('settings.regenerateConfirm'), t('cps.title')))) return;
    try {
      this.host.setView(await this.commands.regenerateToken());
      this.drawMcp();
      this.renderError();
    } catch (error) {
      this.setError(() => errorText(error));
    }
  }

  // ---- The error line and the language ----

  private setError(text: Deferred): void {
    this.errorLine = text;
    this.renderError();
  }

  /** The dialog's error line; with nothing else to say, the settings file that could not be read at start. */
  private renderError(): void {
    const fileError = settingsFileError(this.host.view());
    let text = '';
    if (this.errorLine) text = this.errorLine();
    else if (fileError) text = t('settings.fileInvalid', { error: renderParts(fileError) });
    byId('cps-error').textContent = text;
  }

  private writeDeferred(): void {
    byId('cps-key-error').textContent = this.keyError ? this.keyError() : '';
    if (this.keyStateText) this.keyState.textContent = this.keyStateText();
    if (this.mcpStateText) this.mcpState.textContent = this.mcpStateText();
    this.testResult.textContent = this.testText ? this.testText() : '';
    this.renderError();
  }

  private onLanguage(): void {
    this.writeDeferred();
    if (this.dialog.open) this.drawSnippets();
  }
}
