// This page's name for the application, new at every load: the page's event stream carries it (so the
// application knows for how long the page lives) and so do the page's answers and claims (so it knows which
// page gave them).

function randomId(): string {
  const cryptoApi = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (cryptoApi?.randomUUID) return cryptoApi.randomUUID();
  return `page-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export const PAGE_ID = randomId();
