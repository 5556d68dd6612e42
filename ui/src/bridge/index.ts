export { Subscriptions, assetUrl, connected, currentTransport, detectTransport, emit, invoke, listen, setTransport } from './core';
export { errorText } from './reply';
export { PAGE_ID } from './pageId';
export { useBridgeEvent } from './react';
export * from './plugins';
export { RELOAD_EVENT } from './types';
export type { CommandArgs, EventHandler, EventRecord, Transport, UnlistenFn } from './types';
