// The account card's avatar: initials on a background whose hue is derived from the account.

export interface AvatarProfile {
  id?: string | null;
  email?: string | null;
  name?: string | null;
}

// A 32-bit signed string hash: hash = hash * 31 + code for each UTF-16 unit.
export function stringHash(text: string): number {
  let hash = 0;
  for (let index = 0; index < text.length; index += 1) hash = (Math.imul(hash, 31) + text.charCodeAt(index)) | 0;
  return hash;
}

export function avatarHue(profile: AvatarProfile): number {
  const seed = profile.id || profile.email || '';
  return Math.abs(stringHash(seed)) % 360;
}

export function avatarInitials(profile: AvatarProfile): string {
  const words = (profile.name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length > 0) {
    const first = [...words[0]][0] ?? '';
    const last = words.length > 1 ? ([...words[words.length - 1]][0] ?? '') : '';
    return (first + last).toUpperCase();
  }
  const email = (profile.email ?? '').trim();
  return email ? ([...email][0] ?? '?').toUpperCase() : '?';
}

export function avatarBackground(profile: AvatarProfile): string {
  return `hsl(${avatarHue(profile)}, 62%, 42%)`;
}

export function accountLabel(profile: AvatarProfile): string {
  return (profile.name ?? '').trim() || (profile.email ?? '');
}
