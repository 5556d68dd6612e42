import { readFileSync } from 'node:fs';
import path from 'node:path';
import type { Plugin } from 'vite';

// A file copied into the built assets under a fixed name (fonts and their licence texts keep stable names so
// the style sheet can point at them directly).
export interface FixedAsset {
  fileName: string;
  source: string;
}

// A font shipped with the interface, as the notices file lists it.
export interface BundledFont {
  name: string;
  packageDir: string;
  licenseFile: string;
}

const JAKARTA = '@fontsource-variable/plus-jakarta-sans';
const SYMBOLS = 'material-symbols';

export function fontPackages(uiRoot: string): BundledFont[] {
  const modules = path.join(uiRoot, 'node_modules');
  return [
    {
      name: 'Plus Jakarta Sans',
      packageDir: path.join(modules, JAKARTA),
      licenseFile: path.join(modules, JAKARTA, 'LICENSE'),
    },
    {
      name: 'Material Symbols Outlined',
      packageDir: path.join(modules, SYMBOLS),
      licenseFile: path.join(modules, SYMBOLS, 'LICENSE'),
    },
  ];
}

export function fontAssets(uiRoot: string): FixedAsset[] {
  const modules = path.join(uiRoot, 'node_modules');
  const jakarta = (subset: string): FixedAsset => ({
    fileName: `fonts/plus-jakarta-sans-${subset}.woff2`,
    source: path.join(modules, JAKARTA, 'files', `plus-jakarta-sans-${subset}-wght-normal.woff2`),
  });
  return [
    jakarta('latin'),
    jakarta('latin-ext'),
    jakarta('vietnamese'),
    jakarta('cyrillic-ext'),
    {
      fileName: 'fonts/material-symbols-outlined.woff2',
      source: path.join(modules, SYMBOLS, 'material-symbols-outlined.woff2'),
    },
    { fileName: 'fonts/OFL-Plus-Jakarta-Sans.txt', source: path.join(modules, JAKARTA, 'LICENSE') },
    { fileName: 'fonts/LICENSE-Material-Symbols.txt', source: path.join(modules, SYMBOLS, 'LICENSE') },
  ];
}

const MEDIA_TYPES: Record<string, string> = {
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Emits the fixed assets into the build and serves them from the development server.
export function fixedAssetsPlugin(assets: FixedAsset[]): Plugin {
  const byUrl = new Map(assets.map((asset) => [`/${asset.fileName}`, asset]));
  return {
    name: 'zolta-fixed-assets',
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const asset = byUrl.get((request.url ?? '').split('?')[0]);
        if (!asset) return next();
        response.setHeader('Content-Type', MEDIA_TYPES[path.extname(asset.fileName)] ?? 'application/octet-stream');
        response.end(readFileSync(asset.source));
      });
    },
    generateBundle() {
      for (const asset of assets) {
        this.emitFile({ type: 'asset', fileName: asset.fileName, source: readFileSync(asset.source) });
      }
    },
  };
}
