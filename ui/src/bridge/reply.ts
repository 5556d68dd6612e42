// The text of a failure, as the interface shows it: command errors already are text; anything else is turned
// into its message.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// Reads a {ok, value | error} reply. Resolves with the value or rejects with the error text.
export function unwrapReply(raw: unknown): Promise<unknown> {
  let reply = raw;
  if (typeof reply === 'string') {
    try {
      reply = JSON.parse(reply);
    } catch {
      return Promise.reject('Malformed bridge reply');
    }
  }
  if (reply && typeof reply === 'object' && 'ok' in reply) {
    const record = reply as { ok: unknown; value?: unknown; error?: unknown };
    if (record.ok === true) return Promise.resolve(record.value ?? null);
    if (record.ok === false) return Promise.reject(errorText(record.error ?? 'Unknown error'));
  }
  return Promise.reject('Malformed bridge reply');
}
