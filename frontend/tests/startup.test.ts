import { describe, expect, it } from 'vitest';
import { emptySnapshot } from '../src/api';
import { translator } from '../src/i18n';
import { mainStrings, vaultStrings } from '../src/strings';
import { clampSidebarWidth, pageLostKey, splashWait, statusLine, storedSidebarWidth, vaultView } from '../src/startup';
import type { StateSnapshot } from '../src/types';

describe('the sidebar width', () => {
  it.each([
    ['5000', 768],
    ['100', 200],
    ['350.5', 350.5],
  ])('stored %s in a 1280 px window gives %d px', (stored, width) => {
    expect(clampSidebarWidth(storedSidebarWidth(stored)!, 1280)).toBe(width);
  });

  it.each([null, 'wide', '0', ''])('stored %j keeps the default', (stored) => {
    expect(storedSidebarWidth(stored)).toBeNull();
  });
});

describe('the splash', () => {
  it('stays at least 900 ms from the start', () => {
    expect(splashWait(1000, 1100)).toBe(800);
    expect(splashWait(1000, 1900)).toBe(0);
    expect(splashWait(1000, 5000)).toBe(0);
  });
});

const snapshot = (over: Partial<StateSnapshot>): StateSnapshot => ({ ...emptySnapshot, ...over });

describe('the status line and the vault state', () => {
  const tMain = translator(mainStrings);
  const tVault = translator(vaultStrings);

  it('counts connections, folders and tabs with plurals', () => {
    const one = snapshot({ connections: [{} as never], folders: [] });
    expect(statusLine(tMain, one, 1)).toBe('1 connection · 0 folders · 1 open session');
    expect(statusLine(tMain, emptySnapshot, 2)).toBe('0 connections · 0 folders · 2 open sessions');
  });

  it('shows the buttons and texts of each vault status', () => {
    expect(vaultView(tVault, emptySnapshot)).toMatchObject({
      status: 'missing',
      icon: 'lock',
      text: 'No vault yet',
      tip: 'Create the vault to save passwords',
      show: { create: true, restore: true, unlock: false, open: false, lock: false },
    });
    expect(vaultView(tVault, snapshot({ vault: { status: 'locked', keystoreError: null } }))).toMatchObject({
      text: 'Vault locked',
      show: { create: false, restore: false, unlock: true, open: false, lock: false },
    });
    const open = snapshot({
      vault: { status: 'unlocked', keystoreError: null },
      savedSecrets: ['a'],
      vaultKeys: [{} as never, {} as never],
    });
    expect(vaultView(tVault, open)).toMatchObject({
      icon: 'lock-open',
      text: 'Vault open · 1 password · 2 keys',
      show: { create: false, restore: false, unlock: false, open: true, lock: true },
    });
  });
});

describe('the start after a lost page', () => {
  it.each([
    ['', null],
    ['?x=1', null],
    ['?pageLost=crashed', 'pageLost.crashed'],
    ['?pageLost=memory', 'pageLost.memory'],
    ['?pageLost=other', 'pageLost.crashed'],
  ] as const)('%j says %j', (search, key) => {
    expect(pageLostKey(search)).toBe(key);
  });
});
