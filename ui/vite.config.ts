import { defineConfig } from 'vite';

// The desktop build names the output folder in its own build folder
// (--outDir) and embeds every file of it into the executable; a build by
// hand lands in dist/. The development server's address is the one the
// desktop's development build loads.
// The phone link's relay origin and phone page come from the build's
// settings (CMake passes them in the environment); empty when not set.
export default defineConfig({
  base: './',
  define: {
    __CORVANDEL_RELAY_ORIGIN__: JSON.stringify(process.env.CORVANDEL_RELAY_ORIGIN ?? ''),
    __CORVANDEL_PHONE_WEB_URL__: JSON.stringify(process.env.CORVANDEL_PHONE_WEB_URL ?? ''),
  },
  build: {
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
    // Workers as threads end with the runner; forked workers outlived a
    // killed run and spun on by themselves.
    pool: 'threads',
    // The tests wait for what they expect, never for a deadline; the
    // suite's own limit in ctest stops a hang. Five seconds a test fails
    // on a busy machine.
    testTimeout: 0,
    hookTimeout: 0,
  },
});
