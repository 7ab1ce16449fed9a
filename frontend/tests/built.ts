// Builds the front-end once into a temporary folder, as the executable embeds it.
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

export const root = fileURLToPath(new URL('..', import.meta.url));

export const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420";

export async function buildFrontend(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), 'halcyra-dist-'));
  await build({ root, logLevel: 'silent', build: { outDir, emptyOutDir: true } });
  return outDir;
}

/** Every file under dir as its path key ("/index.html", "/assets/…"). */
export function listFiles(dir: string): string[] {
  const out: string[] = [];
  const walk = (d: string) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      if (statSync(path).isDirectory()) walk(path);
      else out.push(`/${relative(dir, path).split('\\').join('/')}`);
    }
  };
  walk(dir);
  return out.sort();
}

/** The policy source of a script file: "'sha256-" + Base64 of its SHA-256 digest + "'". */
export function scriptHash(file: string): string {
  return `'sha256-${createHash('sha256').update(readFileSync(file)).digest('base64')}'`;
}

/** The policy with the script hashes allowed as scripts, as the window serves HTML pages. */
export function servedPolicy(hashes: string[]): string {
  return `${POLICY}; script-src 'self' ${hashes.join(' ')}`;
}
