import type { SettingsView } from '../src/types';

/** A settings view as the back-end answers it, with the given fields replaced. */
export function settingsView(extra: Partial<SettingsView> = {}): SettingsView {
  return {
    provider: 'anthropic',
    models: { anthropic: 'claude-sonnet-5-5', openai: 'gpt-5', ollama: 'qwen3' },
    openaiBaseUrl: 'https://api.openai.com/v1',
    ollamaBaseUrl: 'http://localhost:11434/v1',
    approval: 'dangerous',
    keysSaved: { anthropic: false, openai: true },
    mcp: { enabled: false, port: 47821, token: 'a'.repeat(48), running: false, error: null },
    ...extra,
  };
}
