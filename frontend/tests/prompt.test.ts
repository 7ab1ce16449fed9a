// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { installDialogShim } from './dialogShim';
import { BackendError } from '../src/api';
import { showPrompt } from '../src/ui';

beforeEach(() => {
  installDialogShim();
  document.body.innerHTML = `
    <dialog id="prompt-dialog">
      <form id="prompt-form" method="dialog">
        <h2 id="prompt-title"></h2>
        <label><span id="prompt-label"></span><input name="value" type="text" /></label>
        <p id="prompt-error" class="form-error"></p>
        <button type="button" data-close>Cancel</button>
        <button id="prompt-ok" type="submit" value="ok">OK</button>
      </form>
    </dialog>`;
});

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const field = () => ($<HTMLFormElement>('prompt-form').elements.namedItem('value') as HTMLInputElement);
const submit = () => $<HTMLFormElement>('prompt-form').requestSubmit($('prompt-ok'));
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the prompt dialog', () => {
  it('fills the dialog as text and answers the typed text untrimmed', async () => {
    const answer = showPrompt({ title: '<b>Rename</b>', label: 'Name', value: 'old' });
    expect($('prompt-title').textContent).toBe('<b>Rename</b>');
    expect($('prompt-title').children).toHaveLength(0);
    expect($('prompt-ok').textContent).toBe('OK');
    expect(field().type).toBe('text');
    expect(field().value).toBe('old');
    expect($<HTMLDialogElement>('prompt-dialog').open).toBe(true);
    field().value = '  new name ';
    submit();
    expect(await answer).toBe('  new name ');
    expect($<HTMLDialogElement>('prompt-dialog').open).toBe(false);
  });

  it('keeps the dialog open with the failure text while the check refuses', async () => {
    let tries = 0;
    const answer = showPrompt({
      title: 'Key',
      label: 'Name',
      action: 'Save',
      password: true,
      submit: (text) => {
        tries += 1;
        if (text === '') throw new BackendError({ parts: [{ code: 'vault.keyNameRequired' }] });
      },
    });
    expect($('prompt-ok').textContent).toBe('Save');
    expect(field().type).toBe('password');
    submit();
    await settle();
    expect($('prompt-error').textContent).toBe('Give the key a name');
    expect($<HTMLDialogElement>('prompt-dialog').open).toBe(true);
    field().value = 'work';
    submit();
    expect(await answer).toBe('work');
    expect(tries).toBe(2);
  });

  it('answers null when cancelled, and null to an open prompt that a second one replaces', async () => {
    const first = showPrompt({ title: 'A', label: 'a' });
    const second = showPrompt({ title: 'B', label: 'b', value: 'typed' });
    expect(await first).toBeNull();
    expect($('prompt-title').textContent).toBe('B');
    $<HTMLDialogElement>('prompt-dialog').close('cancel');
    expect(await second).toBeNull();
    expect(field().value).toBe('');
  });
});
