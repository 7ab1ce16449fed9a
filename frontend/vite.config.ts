/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// One page, one script module, one style sheet, the font files and the logo: nothing inlined (the page's
// content-security policy blocks data: fonts), nothing split off.
export default defineConfig({
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? '';
          return name.endsWith('.css') ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60000,
    // The build and page suites build the whole bundle first (xterm.js included); busy machines need the time.
    hookTimeout: 180000,
  },
});
