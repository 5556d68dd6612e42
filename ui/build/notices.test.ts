import { describe, expect, it } from 'vitest';
import { packageDirOf, renderNotices, type Component } from './notices';

describe('bundled module to package', () => {
  it.each([
    ['/w/ui/node_modules/react/index.js', '/w/ui/node_modules/react'],
    ['\0/w/ui/node_modules/react-dom/client.js?commonjs-exports', '/w/ui/node_modules/react-dom'],
    ['/w/ui/node_modules/@scope/pkg/dist/x.js', '/w/ui/node_modules/@scope/pkg'],
    ['/w/ui/node_modules/a/node_modules/b/lib.js', '/w/ui/node_modules/a/node_modules/b'],
    ['/w/ui/src/App.tsx', null],
    ['\0vite/preload-helper.js', null],
  ])('%s belongs to %s', (id, dir) => {
    expect(packageDirOf(id)).toBe(dir);
  });
});

describe('notices text', () => {
  const component = (name: string, origin: string, licenseText: string): Component => ({
    name,
    version: '1.0.0',
    license: 'MIT',
    licenseText,
    origin,
  });

  const text = renderNotices([
    {
      origin: 'Gói giao diện (npm)',
      components: [component('react', 'Gói giao diện (npm)', 'MIT text'), component('a-very-long-package-name-that-fills-the-column', 'Gói giao diện (npm)', 'MIT text')],
    },
    { origin: 'Thư viện gốc (Debian)', components: [] },
    { origin: 'Font đóng kèm', components: [component('Plus Jakarta Sans', 'Font đóng kèm', 'OFL text')] },
  ]);
  const lines = text.split('\n');

  it('opens with the title over a rule and counts every component', () => {
    expect(lines[0]).toBe('GIẤY PHÉP BÊN THỨ BA — THIRD-PARTY LICENSES');
    expect(lines[1]).toBe('='.repeat(78));
    expect(text).toContain('Tổng cộng / Total: 3 thành phần.');
  });

  it('lists components by origin with the licence in the column after 45 characters', () => {
    expect(lines).toContain('### Gói giao diện (npm) (2)');
    expect(lines).toContain('### Font đóng kèm (1)');
    expect(lines.some((line) => line.startsWith('### Thư viện gốc'))).toBe(false);
    expect(lines).toContain(`  ${'react 1.0.0'.padEnd(45)}MIT`);
    expect(lines).toContain('  a-very-long-package-name-that-fills-the-column 1.0.0 MIT');
    expect(lines).toContain(`  ${'Plus Jakarta Sans 1.0.0'.padEnd(45)}MIT`);
  });

  it('prints each distinct licence text once with every component that uses it', () => {
    expect(lines).toContain('PHẦN 2 — NỘI DUNG GIẤY PHÉP / LICENSE TEXTS (2 bản)');
    const first = lines.indexOf('[1/2] Áp dụng cho 2 thành phần:');
    expect(first).toBeGreaterThan(0);
    expect(lines[first - 1]).toBe('-'.repeat(78));
    expect(lines.slice(first + 1, first + 6)).toEqual([
      '    react 1.0.0 [Gói giao diện (npm)]',
      '    a-very-long-package-name-that-fills-the-column 1.0.0 [Gói giao diện (npm)]',
      '-'.repeat(78),
      '',
      'MIT text',
    ]);
    expect(text.split('MIT text').length - 1).toBe(1);
    expect(lines).toContain('[2/2] Áp dụng cho 1 thành phần:');
    expect(text.endsWith('OFL text\n')).toBe(true);
  });
});
