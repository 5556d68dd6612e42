// How a diagram node looks: its icon and its colour category, by node type.

const TYPE_ICONS: Readonly<Record<string, string>> = {
  browser_session: 'web',
  session_guard: 'shield',
  goto: 'open_in_new',
  click: 'mouse',
  type: 'keyboard',
  wait: 'hourglass_empty',
  upload_file: 'upload',
  upload_via_chooser: 'file_upload',
  new_tab: 'tab',
  switch_tab: 'swap_horiz',
  close_tab: 'tab_close',
  scroll: 'swipe',
  hover: 'ads_click',
  key_press: 'keyboard_alt',
  hotkey: 'keyboard_command_key',
  extract: 'data_object',
  extract_baseline: 'difference',
  eval_js: 'code',
  poll_until_change: 'refresh',
  poll_stream_text: 'rss_feed',
  download_file: 'download',
  save_images_to_library: 'photo_library',
  resolve_images: 'image_search',
  set_var: 'edit_note',
  condition: 'call_split',
  loop: 'repeat',
  subflow: 'account_tree',
  return: 'keyboard_return',
  emit_progress: 'stream',
  human_pause: 'pause_circle',
  screenshot: 'screenshot_monitor',
};

export type NodeCategory = 'nav' | 'action' | 'extract' | 'media' | 'control' | 'io';

const CATEGORIES: readonly [NodeCategory, readonly string[]][] = [
  ['nav', ['browser_session', 'session_guard', 'goto', 'new_tab', 'switch_tab', 'close_tab']],
  ['action', ['click', 'type', 'scroll', 'hover', 'key_press', 'hotkey', 'upload_file', 'upload_via_chooser', 'wait']],
  ['extract', ['extract', 'extract_baseline', 'eval_js', 'poll_until_change', 'poll_stream_text']],
  ['media', ['download_file', 'save_images_to_library', 'resolve_images', 'screenshot']],
  ['control', ['condition', 'loop', 'subflow', 'return', 'set_var']],
];

export function nodeIcon(node: { icon?: string | null; type?: string | null }): string {
  if (typeof node.icon === 'string' && node.icon) return node.icon;
  const type = node.type ?? '';
  return Object.hasOwn(TYPE_ICONS, type) ? TYPE_ICONS[type] : 'play_circle';
}

export function nodeCategory(type: string | null | undefined): NodeCategory {
  return CATEGORIES.find(([, types]) => types.includes(type ?? ''))?.[0] ?? 'io';
}
