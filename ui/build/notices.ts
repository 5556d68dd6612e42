import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import type { Plugin } from 'vite';
import type { BundledFont } from './fonts';

// One third-party component as the notices file lists it.
export interface Component {
  name: string;
  version: string;
  license: string;
  licenseText: string;
  origin: string;
}

export const ORIGIN_INTERFACE = 'Gói giao diện (npm)';
export const ORIGIN_NATIVE = 'Thư viện gốc (Debian)';
export const ORIGIN_FONTS = 'Font đóng kèm';

const RULE_HEAVY = '='.repeat(78);
const RULE_LIGHT = '-'.repeat(78);
const NAME_COLUMN = 45;

// The folder of the npm package that holds a bundled module, or null for code that is not from a package.
export function packageDirOf(moduleId: string): string | null {
  const file = moduleId.replace(/^\0/, '').replace(/\?.*$/, '');
  const marker = '/node_modules/';
  const at = file.lastIndexOf(marker);
  if (at < 0) return null;
  const rest = file.slice(at + marker.length).split('/');
  const nameParts = rest[0].startsWith('@') ? 2 : 1;
  if (rest.length <= nameParts) return null;
  return file.slice(0, at + marker.length) + rest.slice(0, nameParts).join('/');
}

function licenseExpression(declared: unknown): string {
  if (typeof declared === 'string') return declared;
  if (declared && typeof declared === 'object' && 'type' in declared) return String((declared as { type: unknown }).type);
  if (Array.isArray(declared)) return declared.map(licenseExpression).join(' OR ');
  return 'UNKNOWN';
}

function packageLicenseText(packageDir: string, license: string): string {
  const candidates = readdirSync(packageDir)
    .filter((file) => /^(licen[cs]e|copying|notice)([.-].*)?$/i.test(file))
    .sort();
  if (candidates.length === 0) return `The package ships no licence file; its declared licence is ${license}.`;
  return candidates.map((file) => readFileSync(path.join(packageDir, file), 'utf8').trimEnd()).join('\n\n');
}

export function npmComponent(packageDir: string, origin: string, displayName?: string): Component {
  const manifest = JSON.parse(readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  const license = licenseExpression(manifest.license ?? manifest.licenses);
  return {
    name: displayName ?? manifest.name,
    version: manifest.version,
    license,
    licenseText: packageLicenseText(packageDir, license),
    origin,
  };
}

export function fontComponent(font: BundledFont): Component {
  const manifest = JSON.parse(readFileSync(path.join(font.packageDir, 'package.json'), 'utf8'));
  return {
    name: font.name,
    version: manifest.version,
    license: licenseExpression(manifest.license),
    licenseText: readFileSync(font.licenseFile, 'utf8').trimEnd(),
    origin: ORIGIN_FONTS,
  };
}

// A Debian package whose library the application links, read from the package database so the notices name
// exactly what was built against.
export interface NativePackage {
  package: string;
  license?: string;
}

export function nativeComponent(entry: NativePackage): Component {
  const fields = execFileSync('dpkg-query', ['-W', '-f=${Version}\t${source:Package}', entry.package], {
    encoding: 'utf8',
  }).split('\t');
  const copyrightFile = `/usr/share/doc/${entry.package}/copyright`;
  if (!existsSync(copyrightFile)) throw new Error(`No copyright file for the Debian package ${entry.package}`);
  const text = readFileSync(copyrightFile, 'utf8').trimEnd();
  const declared = /^License:[ \t]*(.+)$/m.exec(text)?.[1].trim();
  const license = entry.license ?? declared;
  if (!license) throw new Error(`No licence found for the Debian package ${entry.package}`);
  return { name: fields[1] || entry.package, version: fields[0], license, licenseText: text, origin: ORIGIN_NATIVE };
}

function padColumn(text: string, width: number): string {
  const length = [...text].length;
  return length >= width ? `${text} ` : text + ' '.repeat(width - length);
}

// The notices text: a component index grouped by origin, then every distinct licence text once with the
// components that use it.
export function renderNotices(groups: { origin: string; components: Component[] }[]): string {
  const all = groups.flatMap((group) => group.components);
  const texts: { text: string; users: Component[] }[] = [];
  const byText = new Map<string, { text: string; users: Component[] }>();
  for (const component of all) {
    let entry = byText.get(component.licenseText);
    if (!entry) {
      entry = { text: component.licenseText, users: [] };
      byText.set(component.licenseText, entry);
      texts.push(entry);
    }
    entry.users.push(component);
  }

  const lines: string[] = [];
  lines.push('GIẤY PHÉP BÊN THỨ BA — THIRD-PARTY LICENSES', RULE_HEAVY, '');
  lines.push(
    'Sản phẩm này sử dụng các thành phần mã nguồn mở được liệt kê dưới đây; văn bản giấy phép của chúng được',
    'sao chép nguyên văn.',
    'This product uses the open-source components listed below; their license texts are reproduced verbatim.',
    '',
    `Tổng cộng / Total: ${all.length} thành phần.`,
    '',
    'Tệp này được tạo tự động khi build — đừng sửa tay. / This file is generated at build time — do not edit it',
    'by hand.',
    '',
  );
  lines.push(RULE_HEAVY, 'PHẦN 1 — MỤC LỤC THÀNH PHẦN / COMPONENT INDEX', RULE_HEAVY);
  for (const group of groups) {
    if (group.components.length === 0) continue;
    lines.push('', `### ${group.origin} (${group.components.length})`);
    for (const component of group.components) {
      lines.push(`  ${padColumn(`${component.name} ${component.version}`, NAME_COLUMN)}${component.license}`);
    }
  }
  lines.push('', RULE_HEAVY, `PHẦN 2 — NỘI DUNG GIẤY PHÉP / LICENSE TEXTS (${texts.length} bản)`, RULE_HEAVY, '');
  lines.push(
    'Các văn bản giấy phép giống hệt nhau chỉ được in một lần, kèm danh sách mọi thành phần dùng văn bản đó.',
    'Identical license texts are printed once, with the list of every component that uses them.',
  );
  texts.forEach((entry, index) => {
    lines.push('', RULE_LIGHT, `[${index + 1}/${texts.length}] Áp dụng cho ${entry.users.length} thành phần:`);
    for (const user of entry.users) lines.push(`    ${user.name} ${user.version} [${user.origin}]`);
    lines.push(RULE_LIGHT, '', entry.text);
  });
  return `${lines.join('\n')}\n`;
}

export interface NoticesOptions {
  fonts: BundledFont[];
  nativePackagesFile: string;
}

// Writes "THIRD-PARTY-LICENSES.txt" from the packages whose code really ended up in the bundle, the fonts and
// the native libraries the application links.
export function noticesPlugin(options: NoticesOptions): Plugin {
  return {
    name: 'zolta-notices',
    apply: 'build',
    generateBundle(_output, bundle) {
      const packageDirs = new Set<string>();
      for (const item of Object.values(bundle)) {
        if (item.type !== 'chunk') continue;
        for (const id of item.moduleIds) {
          const dir = packageDirOf(id);
          if (dir) packageDirs.add(dir);
        }
      }
      const byName = (a: Component, b: Component) => a.name.localeCompare(b.name, 'en');
      const interfacePackages = [...packageDirs].map((dir) => npmComponent(dir, ORIGIN_INTERFACE)).sort(byName);
      const native: NativePackage[] = JSON.parse(readFileSync(options.nativePackagesFile, 'utf8'));
      const text = renderNotices([
        { origin: ORIGIN_INTERFACE, components: interfacePackages },
        { origin: ORIGIN_NATIVE, components: native.map(nativeComponent).sort(byName) },
        { origin: ORIGIN_FONTS, components: options.fonts.map(fontComponent) },
      ]);
      this.emitFile({ type: 'asset', fileName: 'THIRD-PARTY-LICENSES.txt', source: text });
    },
  };
}
