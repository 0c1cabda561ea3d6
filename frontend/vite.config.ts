import preact from '@preact/preset-vite';
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';

// The release's version is set in the top-level VERSION file alone.
const version = readFileSync(new URL('../VERSION', import.meta.url), 'utf8').trim();

export default defineConfig({
  base: './',
  define: {
    'import.meta.env.VITE_VELTO_VERSION': JSON.stringify(version),
  },
  plugins: [preact()],
  build: {
    outDir: process.env.VELTO_PAGE_OUT ?? 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
