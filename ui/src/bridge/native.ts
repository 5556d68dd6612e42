// The desktop shell's transport (WebKitGTK).
//
// Protocol, which the GTK shell implements:
// - Commands: the page posts {cmd, args} to the script message handler named NATIVE_HANDLER
//   (window.webkit.messageHandlers.zolta), registered with a reply. The reply is {ok: true, value} or
//   {ok: false, error} (an object or its JSON text); a rejected reply counts as {ok: false, error: <message>}.
//   The shell answers only messages from the main frame of the application's own origin.
// - Events: the shell calls window[NATIVE_DELIVER](event, payload, id) with the values as arguments (never by
//   building script text from them). Every event reaches the page; the page filters by name.
// - Sending an event: the command EMIT_COMMAND with {event, payload}.
import { ListenerTable } from './listeners';
import { errorText, unwrapReply } from './reply';
import { EMIT_COMMAND, type CommandArgs, type EventHandler, type Transport, type UnlistenFn } from './types';

export const NATIVE_HANDLER = 'zolta';
export const NATIVE_DELIVER = '__zoltaDeliverEvent';

export interface ScriptMessageHandler {
  postMessage(message: unknown): unknown;
}

interface NativeWindow {
  webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  [NATIVE_DELIVER]?: (event: string, payload: unknown, id?: number) => void;
}

export function nativeHandler(win: unknown): ScriptMessageHandler | null {
  const handler = (win as NativeWindow | undefined)?.webkit?.messageHandlers?.[NATIVE_HANDLER];
  return handler && typeof handler.postMessage === 'function' ? handler : null;
}

export function createNativeTransport(win: unknown, handler: ScriptMessageHandler): Transport {
  const listeners = new ListenerTable();
  (win as NativeWindow)[NATIVE_DELIVER] = (event, payload, id) => {
    listeners.dispatch({ event: String(event), id: typeof id === 'number' ? id : 0, payload: payload ?? null });
  };

  const invoke = async (cmd: string, args: CommandArgs): Promise<unknown> => {
    let raw: unknown;
    try {
      raw = await handler.postMessage({ cmd, args });
    } catch (error) {
      throw errorText(error);
    }
    return unwrapReply(raw);
  };

  return {
    kind: 'native',
    invoke,
    async listen(event: string, eventHandler: EventHandler): Promise<UnlistenFn> {
      return listeners.add(event, eventHandler);
    },
    async emit(event: string, payload: unknown): Promise<void> {
      await invoke(EMIT_COMMAND, { event, payload: payload ?? null });
    },
  };
}
