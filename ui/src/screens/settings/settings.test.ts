import { describe, expect, it } from 'vitest';
import { installerFileName } from './installer';
import { readAllowedFolders } from './AllowedFolders';
import { FULL_TEXT_HEADING, splitLicenses } from './licenses';

const RULE = '='.repeat(78);

describe('licence notices', () => {
  it('cuts at the last rule before the heading of part two', () => {
    const text = `TITLE\n${RULE}\nindex\n${RULE}\n${FULL_TEXT_HEADING}\n${RULE}\nMIT ...`;
    const parts = splitLicenses(text);
    expect(parts.overview).toBe(`TITLE\n${RULE}\nindex\n`);
    expect(parts.full).toBe(`${RULE}\n${FULL_TEXT_HEADING}\n${RULE}\nMIT ...`);
    expect(parts.overview + parts.full).toBe(text);
  });

  it('cuts at the heading when no rule comes before it, and not at all without it', () => {
    expect(splitLicenses(`a\n${FULL_TEXT_HEADING}\nb`)).toEqual({ overview: 'a\n', full: `${FULL_TEXT_HEADING}\nb` });
    expect(splitLicenses(`a\n${RULE}\nb`)).toEqual({ overview: `a\n${RULE}\nb`, full: null });
  });
});

describe('manual installer', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'aarch64', 'Zolta-windows-x64-setup.exe'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'aarch64', 'Zolta-macos-arm64.dmg'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'x86_64', 'Zolta-macos-x86_64.dmg'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'x86_64', 'Zolta-linux-x86_64.AppImage'],
  ])('%s on %s downloads %s', (agent, arch, file) => {
    expect(installerFileName(agent, arch)).toBe(file);
  });
});

describe('allowed folders', () => {
  it('reads the worker list, removing each folder by the name the user gave it', () => {
    expect(
      readAllowedFolders({
        granted: [
          { path: '/home/u/Ảnh', raw: '~/Ảnh', active: true, reason: null },
          { path: '/mnt/usb', raw: '/mnt/usb', active: false, reason: 'Thư mục không còn' },
          { path: '/srv/x' },
          { raw: '' },
          'junk',
        ],
        defaults: ['/home/u/Zolta', 3],
      }),
    ).toEqual({
      granted: [
        { path: '/home/u/Ảnh', raw: '~/Ảnh', active: true, reason: null },
        { path: '/mnt/usb', raw: '/mnt/usb', active: false, reason: 'Thư mục không còn' },
        { path: '/srv/x', raw: '/srv/x', active: true, reason: null },
      ],
      defaults: ['/home/u/Zolta'],
    });
    expect(readAllowedFolders(null)).toEqual({ granted: [], defaults: [] });
  });
});
