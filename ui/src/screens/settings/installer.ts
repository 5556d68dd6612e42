// The installer offered for a manual download, by the interface's system.
export const DOWNLOAD_BASE_URL = 'https://zolta.app/download/latest';

export function installerFileName(userAgent: string, arch: string): string {
  if (userAgent.includes('Windows')) return 'Zolta-windows-x64-setup.exe';
  if (userAgent.includes('Mac')) return arch === 'x86_64' ? 'Zolta-macos-x86_64.dmg' : 'Zolta-macos-arm64.dmg';
  return 'Zolta-linux-x86_64.AppImage';
}

export const TERMS_URL = 'https://zolta.app/terms';
export const PRIVACY_URL = 'https://zolta.app/privacy';
