import path from 'node:path';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { createLogger } from 'vite';
import { defineConfig } from 'vitest/config';
import { fixedAssetsPlugin, fontAssets, fontPackages } from './build/fonts';
import { noticesPlugin } from './build/notices';

const uiRoot = path.dirname(fileURLToPath(import.meta.url));

// The style sheet names the fonts by their fixed addresses, which the fixed-assets plugin provides; the CSS
// step cannot see that and would report every font as unresolved.
const logger = createLogger();
const warnOnce = logger.warnOnce.bind(logger);
logger.warnOnce = (message, options) => {
  if (/^\s*\/fonts\/\S+ referenced in .* didn't resolve at build time/.test(message)) return;
  warnOnce(message, options);
};

export default defineConfig({
  customLogger: logger,
  plugins: [
    react(),
    fixedAssetsPlugin(fontAssets(uiRoot)),
    // The native list names the Debian packages of the C++ libraries the application links; keep it in step
    // with the libraries the top-level CMakeLists.txt finds.
    noticesPlugin({
      fonts: fontPackages(uiRoot),
      nativePackagesFile: path.join(uiRoot, 'build', 'native-packages.json'),
    }),
  ],
  // The development address the desktop shell loads in a development build.
  server: { port: 1420, strictPort: true, host: 'localhost' },
  build: {
    // Module preloading is native in WebKitGTK and Chromium; the polyfill would only add code.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'build/**/*.test.ts'],
    environment: 'node',
    // Each file in a worker thread of its own rather than a process: isolated as well, for about a quarter less
    // processor time. No test changes the process's directory, which a thread cannot.
    pool: 'threads',
  },
});
