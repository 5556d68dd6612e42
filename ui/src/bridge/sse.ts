// Server-sent event streams read with fetch rather than EventSource, so that a request can carry headers (the
// application's and the worker's secrets). Only "data:" lines holding a JSON object count as events.

// Cuts complete frames (ended by a blank line) off the buffer and returns the events of their "data:" lines
// and the incomplete rest. Lines that do not parse are skipped.
export function takeFrames(buffer: string): { events: Record<string, unknown>[]; rest: string } {
  const normalised = buffer.replace(/\r\n/g, '\n');
  const pieces = normalised.split('\n\n');
  const rest = pieces.pop() ?? '';
  const events: Record<string, unknown>[] = [];
  for (const frame of pieces) {
    for (const line of frame.split('\n')) {
      if (!line.startsWith('data:')) continue;
      try {
        const parsed: unknown = JSON.parse(line.slice('data:'.length).trim());
        if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) events.push(parsed as Record<string, unknown>);
      } catch {
        // A line that is not JSON is not an event.
      }
    }
  }
  return { events, rest };
}

// A blank line, whichever line ends its writer uses ("\n\n", "\r\n\r\n", or the two mixed).
const FRAME_END = /\n\r?\n/;

// Reads an open stream's body to its end, handing each event over as it completes. A handler that answers a
// promise is waited for before the next event, and nothing more is read meanwhile, so a page busy with one
// event slows its stream rather than piling the rest up. Stops early, without handing over anything more, once
// `stopped()` says so.
export async function readEvents(
  body: ReadableStream<Uint8Array>,
  handler: (event: Record<string, unknown>) => void | Promise<void>,
  stopped: () => boolean = () => false,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    const text = decoder.decode(value, { stream: true });
    // Frames are cut only when the new text may end one: a frame that arrives in many pieces is scanned once
    // per piece for its end, not once per piece as a whole, which grew with the square of its size.
    const endsFrame = FRAME_END.test(buffer.slice(-3) + text);
    buffer += text;
    if (!endsFrame) continue;
    const { events, rest } = takeFrames(buffer);
    buffer = rest;
    for (const event of events) {
      if (stopped()) {
        await reader.cancel().catch(() => {});
        return;
      }
      await handler(event);
    }
  }
}
