import { defineConfig } from 'vite';

// The build lands in ../dist-ui, from where the desktop build embeds every
// file into the executable. The development server's address is the one the
// desktop's development build loads.
export default defineConfig({
  base: './',
  build: {
    outDir: '../dist-ui',
    emptyOutDir: true,
    target: 'es2020',
    // The web view supports module preloading itself.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
