// A stand-in for @types/node's declarations of events.once and events.on,
// which Debian does not package: their emitter parameters, with the members
// of NodeJS.EventEmitter as @types/node declares them.
declare namespace NodeJS {
  interface EventEmitter {
    addListener(eventName: string | symbol, listener: (...args: any[]) => void): this;
    on(eventName: string | symbol, listener: (...args: any[]) => void): this;
    once(eventName: string | symbol, listener: (...args: any[]) => void): this;
    removeListener(eventName: string | symbol, listener: (...args: any[]) => void): this;
    off(eventName: string | symbol, listener: (...args: any[]) => void): this;
    removeAllListeners(event?: string | symbol): this;
    setMaxListeners(n: number): this;
    getMaxListeners(): number;
    listeners(eventName: string | symbol): Function[];
    rawListeners(eventName: string | symbol): Function[];
    emit(eventName: string | symbol, ...args: any[]): boolean;
    listenerCount(eventName: string | symbol): number;
    prependListener(eventName: string | symbol, listener: (...args: any[]) => void): this;
    prependOnceListener(eventName: string | symbol, listener: (...args: any[]) => void): this;
    eventNames(): Array<string | symbol>;
  }
}

declare module 'node:events' {
  interface NodeEventTarget {
    once(eventName: string | symbol, listener: (...args: any[]) => void): this;
  }
  export function once(emitter: NodeEventTarget, eventName: string | symbol,
    options?: { signal?: AbortSignal }): Promise<any[]>;
  export function on(emitter: NodeJS.EventEmitter, eventName: string,
    options?: { signal?: AbortSignal }): AsyncIterableIterator<any>;
}
