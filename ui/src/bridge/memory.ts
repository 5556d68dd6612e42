// An in-memory transport for unit tests: commands answered by functions, events delivered by the test.
import { ListenerTable } from './listeners';
import { errorText } from './reply';
import { EMIT_COMMAND, type CommandArgs, type EventHandler, type Transport, type UnlistenFn } from './types';

export type MemoryCommand = (args: CommandArgs) => unknown;

export interface MemoryTransport extends Transport {
  // Sends an event as the application would.
  deliver(event: string, payload?: unknown): void;
  setCommand(name: string, command: MemoryCommand): void;
  // Accepts the registrations held back so far (with holdRegistrations).
  acceptRegistrations(): Promise<void>;
  listenerCount(event: string): number;
  readonly calls: { cmd: string; args: CommandArgs }[];
  readonly emitted: { event: string; payload: unknown }[];
}

export interface MemoryTransportOptions {
  commands?: Record<string, MemoryCommand>;
  // Keeps listen() pending until acceptRegistrations(), to test components that go away meanwhile.
  holdRegistrations?: boolean;
}

export function createMemoryTransport(options: MemoryTransportOptions = {}): MemoryTransport {
  const commands = new Map(Object.entries(options.commands ?? {}));
  const listeners = new ListenerTable();
  const held: (() => void)[] = [];
  let nextId = 1;
  const calls: { cmd: string; args: CommandArgs }[] = [];
  const emitted: { event: string; payload: unknown }[] = [];

  const deliver = (event: string, payload: unknown = null) => {
    listeners.dispatch({ event, id: nextId++, payload });
  };

  const invoke = async (cmd: string, args: CommandArgs): Promise<unknown> => {
    calls.push({ cmd, args });
    if (cmd === EMIT_COMMAND) {
      const event = String(args.event);
      emitted.push({ event, payload: args.payload ?? null });
      deliver(event, args.payload ?? null);
      return null;
    }
    const command = commands.get(cmd);
    if (!command) throw `Command ${cmd} not found`;
    try {
      return (await command(args)) ?? null;
    } catch (error) {
      throw errorText(error);
    }
  };

  return {
    kind: 'memory',
    calls,
    emitted,
    invoke,
    listen(event: string, handler: EventHandler): Promise<UnlistenFn> {
      if (!options.holdRegistrations) return Promise.resolve(listeners.add(event, handler));
      return new Promise((resolve) => held.push(() => resolve(listeners.add(event, handler))));
    },
    async emit(event: string, payload: unknown): Promise<void> {
      await invoke(EMIT_COMMAND, { event, payload: payload ?? null });
    },
    deliver,
    setCommand(name, command) {
      commands.set(name, command);
    },
    async acceptRegistrations() {
      held.splice(0).forEach((accept) => accept());
      // Let the resolved registrations' continuations run before the caller goes on.
      await new Promise((resolve) => setTimeout(resolve, 0));
    },
    listenerCount(event) {
      return listeners.count(event);
    },
  };
}
