/*
 * Holds the page's half of the message bridge as JavaScript in string constants. The main script
 * sends a command as a POST through fetch and settles a promise with the reply: resolved for an ok
 * status, rejected otherwise. Messages the other way come in batches through the deliver body,
 * which passes them to the main script's channels and listeners, and the consumed bytes are
 * reported back in a request of their own. A random id made when the main script runs ties the
 * directions together: requests carry it, and a batch meant for another id is ignored. The policy
 * watcher works independently of the other two.
 */
#include "platform/desktop/ipc_script.hpp"

namespace hal::desktop::detail {

// The check at the top makes a second run return before it adds another event listener; without it
// the second defineProperty would throw, because the first left the name non-configurable. The
// listener copies plain fields out of the event, so an entry does not hold on to the event or its
// target. The reader function returns fresh copies of the entries in the order they happened, so a
// caller that edits the result leaves the record as it was. Entries are never removed: two calls
// both return the early ones.
const std::string_view kPolicyWatchScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__HALCYRA_POLICY_VIOLATIONS__')) return;
  const seen = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    seen.push({directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample,
               source: e.sourceFile, line: e.lineNumber});
  }, true);
  Object.defineProperty(window, '__HALCYRA_POLICY_VIOLATIONS__', {value: () => seen.map((v) => ({...v}))});
})();
)JS";

// The fetch is bound up front, so replacing window.fetch later does not change how commands
// travel. A Channel gets its id when first serialised, normally as JSON.stringify meets it in a
// command's arguments. Messages that come before onmessage is set wait in its queue, even past the
// end record. In the text batch "7:b3 AQI=" the colon is at 1, so the record spans 2 to 9: kind b,
// channel 3, bytes 1 and 2. Once the handler returns or its promise settles, "3:2" is
// acknowledged. A throwing handler acknowledges too, or those bytes would stay counted as
// undelivered.
const std::string_view kIpcScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__HALCYRA_IPC__')) return;
  const send = window.fetch.bind(window);
  const page = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const base = 'ipc://localhost/';
  const decoder = new TextDecoder('utf-8');
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function'
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => {
        const raw = atob(text);
        const out = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; ++i) out[i] = raw.charCodeAt(i);
        return out;
      };
  const report = (error) => { setTimeout(() => { throw error; }); };
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  let nextListener = 1;
  let push;
  let end;

  // Delivery acknowledgements: the bytes of each message whose handler has consumed it (returned, or settled
  // the promise it returned), per channel, sent in the background with at most one request in flight.
  const unacked = new Map();
  let ackScheduled = false;
  let ackInFlight = false;
  const flushAcks = () => {
    ackScheduled = false;
    if (ackInFlight || unacked.size === 0) return;
    const body = Array.from(unacked, ([id, bytes]) => id + ':' + bytes).join(' ');
    unacked.clear();
    ackInFlight = true;
    const settle = () => {
      ackInFlight = false;
      if (unacked.size) flushAcks();
    };
    send(base + 'ack?page=' + page, { method: 'POST', body, cache: 'no-store' }).then(settle, settle);
  };
  const ack = (id, bytes) => {
    if (!bytes) return;
    unacked.set(id, (unacked.get(id) || 0) + bytes);
    if (!ackScheduled && !ackInFlight) {
      ackScheduled = true;
      queueMicrotask(flushAcks);
    }
  };

  class Channel {
    #id = 0;
    #handler = null;
    #queue = [];
    #ended = false;
    static {
      push = (channel, value, bytes) => channel.#push({ value, bytes });
      end = (channel) => channel.#end();
    }
    get id() { return this.#id; }
    get onmessage() { return this.#handler; }
    set onmessage(handler) {
      this.#handler = typeof handler === 'function' ? handler : null;
      while (this.#handler && this.#queue.length) this.#call(this.#queue.shift());
      if (this.#ended && !this.#queue.length) this.#handler = null;
    }
    toJSON() {
      if (!this.#id) {
        this.#id = nextChannel++;
        channels.set(this.#id, this);
      }
      return '__CHANNEL__:' + this.#id;
    }
    #call(message) {
      const id = this.#id;
      let result;
      try { result = this.#handler(message.value); } catch (error) { report(error); }
      if (result !== null && typeof result === 'object' && typeof result.then === 'function') {
        const done = () => ack(id, message.bytes);
        Promise.resolve(result).then(done, (error) => { report(error); done(); });
      } else {
        ack(id, message.bytes);
      }
    }
    #push(message) {
      if (this.#handler) this.#call(message); else this.#queue.push(message);
    }
    #end() {
      this.#ended = true;
      if (!this.#queue.length) this.#handler = null;
    }
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let body;
      try { body = JSON.stringify(args === undefined || args === null ? {} : args); } catch (error) { reject(error); return; }
      send(base + 'invoke/' + encodeURIComponent(String(cmd)) + '?page=' + page, { method: 'POST', body, cache: 'no-store' })
        .then(async (response) => {
          const text = await response.text();
          let value = null;
          if (text !== '') {
            try { value = JSON.parse(text); } catch (error) { value = text; }
          }
          (response.ok ? resolve : reject)(value);
        }, reject);
    });
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), handler: id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return id;
  }

  async function unlisten(id) {
    const entry = listeners.get(id);
    if (!entry) return;
    listeners.delete(id);
    await invoke('plugin:event|unlisten', { event: entry.event, eventId: id });
  }

  // One record: `bytes()` gives its payload (not asked for records that nobody takes).
  const take = (kind, id, bytes) => {
    try {
      if (kind === 'v') {
        const entry = listeners.get(id);
        if (!entry) return;
        const event = JSON.parse(decoder.decode(bytes()));
        try { entry.handler(event); } catch (error) { report(error); }
        return;
      }
      const channel = channels.get(id);
      if (!channel) return;
      if (kind === 'b') {
        const data = bytes();
        push(channel, data, data.length);
      } else if (kind === 'j') {
        const data = bytes();
        let value;
        try { value = JSON.parse(decoder.decode(data)); } catch (error) { ack(id, data.length); throw error; }
        push(channel, value, data.length);
      } else if (kind === 'e') {
        channels.delete(id);
        end(channel);
      }
    } catch (error) {
      report(error);
    }
  };

  // A batch arrives as text (Base64 records) or, through shared memory, as bytes: records of a kind letter,
  // the id and the payload's length (32-bit little-endian) and the payload. A large payload is handed over
  // as a view of the batch, a small one as a copy of its own, so that a kept message never holds a large batch.
  const empty = new Uint8Array(0);
  function deliver(target, batch) {
    if (target !== page) return;
    if (batch instanceof Uint8Array) {
      const view = new DataView(batch.buffer, batch.byteOffset, batch.byteLength);
      for (let at = 0; at + 9 <= batch.length;) {
        const kind = String.fromCharCode(batch[at]);
        const id = view.getUint32(at + 1, true);
        const start = at + 9;
        const next = start + view.getUint32(at + 5, true);
        if (next > batch.length) break;
        at = next;
        take(kind, id, () => (next - start >= 65536 || 2 * (next - start) >= batch.length
          ? batch.subarray(start, next) : batch.slice(start, next)));
      }
      return;
    }
    for (let at = 0; at < batch.length;) {
      const colon = batch.indexOf(':', at);
      if (colon < 0) break;
      const next = colon + 1 + Number(batch.slice(at, colon));
      const record = batch.slice(colon + 1, next);
      at = next;
      const space = record.indexOf(' ');
      const id = Number(space < 0 ? record.slice(1) : record.slice(1, space));
      take(record[0], id, () => (space < 0 ? empty : fromBase64(record.slice(space + 1))));
    }
  }

  const api = { invoke, Channel, listen, unlisten };
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.defineProperty(window, '__HALCYRA_IPC__', { value: Object.freeze(api), enumerable: false, configurable: false, writable: false });
})();
)JS";

// The guard turns a batch into a no-op in a document where the bridge is not defined. When m is
// bytes, a record's header takes 9 of them: a payload of 2 in the first record spans 9 to 11, and
// the next record starts at 11. A length that runs past the batch ends the walk and drops the
// rest. A payload of 100 in a batch of 150 is passed as a view, since 2 * 100 >= 150; in a batch
// of 1000 it is copied. A failing record is rethrown from a timer, so the records after it are
// still delivered.
const std::string_view kDeliverBody =
    "const ipc = window.__HALCYRA_IPC__; if (ipc && ipc.__deliver) ipc.__deliver(p, m);";

}  // namespace hal::desktop::detail
