// sheaf.mjs: group files in a browser or in Node, read and written by libsheaf compiled to
// WebAssembly (sheaf-core.mjs). The library reads an archive through a reading function at
// explicit offsets; a Blob, a URL or a file in Node can only be read asynchronously, so each
// call into the library runs synchronously over the bytes fetched so far, and when it asks for
// bytes that are not there yet, the call is given up (nothing of it kept), those bytes fetched,
// and the call made again. The directory is read that way at the open; a member's bytes are
// fetched a piece at a time before the library is asked for them.
import load_sheaf_core from './sheaf-core.mjs';

// How much a copy for a writer asks of the source at once.
const piece_bytes = 4 << 20;
// How much a stream of a member asks at once: each ask of a Blob costs Chromium a fixed time,
// which pieces of 4 MiB paid 250 times a GiB (a stream then took twice the time of one read).
const stream_piece_bytes = 16 << 20;
// The most a read of a member asks of the source at once, and so holds besides the member: a
// member up to this is one fetch, returned as it comes.
const whole_read_bytes = 256 << 20;
// The bytes held for the library's calls over the directory (its two blocks read ahead and the
// directory itself), dropped oldest first beyond this.
const held_bytes = 8 << 20;
// The smallest fetch for the library's own reads: its reading block.
const block_bytes = 64 << 10;
// A call given up for bytes more often than this is a fault, not a slow source.
const most_attempts = 10000;
// The most one fetch for the library's own reads asks for, and the most a call may have held
// for it at once (only a hostile directory, a long run of whitespace say, comes near it).
const largest_fetch = 64 << 20;
const most_held_for_a_call = 512 << 20;

const status_names = {
  0: 'SHEAF_OK', '-1': 'SHEAF_ESYSTEM', '-2': 'SHEAF_ETRUNCATED', '-3': 'SHEAF_ENOTFOUND',
  '-4': 'SHEAF_ENAME', '-5': 'SHEAF_ETOOBIG', '-6': 'SHEAF_EDAMAGED', '-7': 'SHEAF_EEXIST',
  '-8': 'SHEAF_EBUSY', '-9': 'SHEAF_EINVAL', '-10': 'SHEAF_ESTOPPED', '-11': 'SHEAF_ENOMEM',
  '-12': 'SHEAF_ESELF', '-13': 'SHEAF_ENOTGROUP',
};

// Code page 1252 from 0x80 to 0x9F; every other byte is the code point of its value.
const cp1252_high = [
  0x20ac, 0x81, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039,
  0x152, 0x8d, 0x17d, 0x8f, 0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
  0x2dc, 0x2122, 0x161, 0x203a, 0x153, 0x9d, 0x17e, 0x178,
];

export function decodeName(bytes) {
  let text = '';
  for (const b of bytes) {
    text += String.fromCharCode(b >= 0x80 && b < 0xa0 ? cp1252_high[b - 0x80] : b);
  }
  return text;
}

// A name typed as text to the archive's bytes: code page 1252, or null when a character has no
// form there (no near one is taken: no member can bear that name).
export function encodeName(text) {
  const bytes = [];
  for (const c of text) {
    const p = c.codePointAt(0);
    const high = cp1252_high.indexOf(p);
    if (high >= 0) {
      bytes.push(0x80 + high);
    } else if (p < 0x100 && !(p >= 0x80 && p < 0xa0)) {
      bytes.push(p);
    } else {
      return null;
    }
  }
  return new Uint8Array(bytes);
}

export function statusName(status) {
  return status_names[status] ?? `SHEAF_E${-status}`;
}

const status_values = Object.fromEntries(Object.entries(status_names).map(([v, n]) => [n, Number(v)]));

function is_module_error(e) {
  return e instanceof Error && typeof e.code === 'string' && e.code in status_values;
}

function failure(code, message, more = {}) {
  return Object.assign(new Error(message), { code, status: status_values[code] }, more);
}

// A call's optional record (options, a range): undefined or null for none, or an object.
function options_of(x, what) {
  if (x === undefined || x === null) {
    return {};
  }
  if (typeof x !== 'object') {
    throw failure('SHEAF_EINVAL', `${what} must be an object`);
  }
  return x;
}

// ---- The library, loaded once and shared by every archive ---------------------------------

// An instance of the library, its calls to JavaScript set up.
async function new_core() {
  const M = await load_sheaf_core();
  M.sources = new Map();
  M.sinks = new Map();
  M.next_id = 1;
  M.read_source = (id, offset, buf, n) => M.sources.get(id).read_now(M, offset, buf, n);
  M.take_finding = (id, error, entry, byte, code, text, name) => {
    M.sinks.get(id).push({
      code,
      error: error !== 0,
      entry: entry < 0 ? null : entry,
      byte,
      text: M.UTF8ToString(text),
      name: name ? decodeName(bytes_at(M, name)) : null,
      nameBytes: name ? bytes_at(M, name) : null,
    });
  };
  return M;
}

// The instance that reads, shared by every archive. A writer has one of its own, which holds
// what it writes and is dropped with it: a WebAssembly memory never shrinks.
let core_promise = null;

function core() {
  if (!core_promise) {
    core_promise = new_core();
  }
  return core_promise;
}

// The NUL-terminated bytes at address p.
function bytes_at(M, p) {
  const heap = M.HEAPU8;
  let end = p;
  while (heap[end] !== 0) {
    ++end;
  }
  return heap.slice(p, end);
}

// Bytes of the library's heap that last the time of a call. Takes HEAPU8 anew each time: a
// growth of the memory detaches the old view.
function allocate(M, n) {
  const p = M._malloc(Math.max(n, 1));
  if (!p) {
    throw failure('SHEAF_ENOMEM', 'out of memory');
  }
  return p;
}

function c_string(M, bytes) {
  const p = allocate(M, bytes.length + 1);
  M.HEAPU8.set(bytes, p);
  M.HEAPU8[p + bytes.length] = 0;
  return p;
}

function error_of(M, e, fallback_status) {
  const status = M._web_error_status(e) || fallback_status;
  const finding = M._web_error_finding(e);
  const text = M.UTF8ToString(M._web_error_text(e));
  const name_p = M._web_error_name(e);
  const refusal_p = M._web_error_refusal(e);
  const system = M._web_error_system(e);
  const more = {
    status,
    finding: finding || null,
    entry: finding ? (M._web_error_entry(e) < 0 ? null : M._web_error_entry(e)) : null,
    findingText: text || null,
    memberName: name_p ? decodeName(bytes_at(M, name_p)) : null,
    refusal: refusal_p ? M.UTF8ToString(refusal_p) : null,
    limit: M._web_error_limit(e) || null,
    systemError: system || null,
  };
  const message = M.UTF8ToString(M._sheaf_strerror(status)) + (text ? `: ${text}` : '');
  return failure(statusName(status), message, more);
}

// ---- Sources: where an archive's bytes come from -----------------------------------------

// The bytes a source has fetched for the library, and the range its last refused read asked.
class held_source {
  constructor(size, fetch_bytes) {
    this.size = size;
    this.fetch_bytes = fetch_bytes; // async (offset, length) => Uint8Array of exactly length
    this.pieces = []; // {start, bytes}, oldest first
    this.wanted = null;
    this.refuse_all = false;
    this.shares = false; // whether what fetch_bytes gives are views of another's bytes
    this.fetched = 0; // bytes asked of the source in all
  }

  // The library's read, from the pieces held, or refused and the range noted as wanted.
  read_now(M, offset, buf, n) {
    if (this.refuse_all) {
      return -1;
    }
    const end = offset + n;
    let at = offset;
    while (at < end) {
      const p = this.pieces.find((q) => q.start <= at && at < q.start + q.bytes.length);
      if (!p) {
        this.wanted = { offset: at, length: end - at };
        return -1;
      }
      const upto = Math.min(end, p.start + p.bytes.length);
      M.HEAPU8.set(p.bytes.subarray(at - p.start, upto - p.start), buf + (at - offset));
      at = upto;
    }
    return n;
  }

  async fetch(offset, length) {
    let bytes;
    try {
      bytes = await this.fetch_bytes(offset, length);
    } catch (e) {
      // A file gone or changed under a Blob, a handle closed: the module's error, as the
      // library's reading function fails.
      if (is_module_error(e)) {
        throw e;
      }
      throw failure('SHEAF_ESYSTEM', e?.message ?? String(e), { cause: e });
    }
    if (bytes.length !== length) {
      throw failure('SHEAF_ESYSTEM', `the source gave ${bytes.length} bytes of ${length}`);
    }
    this.fetched += length;
    return bytes;
  }

  // Fetches the wanted range, at least `least` bytes of it (a block of the library's reader),
  // and holds it.
  async load(offset, length, least = block_bytes) {
    const end = Math.min(this.size, offset + Math.max(length, least));
    const bytes = await this.fetch(offset, end - offset);
    this.pieces.push({ start: offset, bytes });
    return end;
  }

  held() {
    return this.pieces.reduce((k, p) => k + p.bytes.length, 0);
  }

  // The n bytes from offset when one piece held has them all (a small archive, read whole with
  // its directory), or null.
  held_range(offset, n) {
    const p = this.pieces.find((q) => q.start <= offset && offset + n <= q.start + q.bytes.length);
    return p ? p.bytes.subarray(offset - p.start, offset - p.start + n) : null;
  }

  // Runs call until it no longer asks for bytes that are not held. Everything a call has asked
  // for is held until it succeeds, since it asks for it all again each time; a call that walks
  // forward (a directory's reader through a long run of whitespace) is given twice as much at
  // each step, so that it is made again a few times, not once a block.
  async with_bytes(call) {
    let reach = block_bytes;
    let last_end = -1;
    try {
      for (let attempt = 0; attempt < most_attempts; ++attempt) {
        this.wanted = null;
        const r = call();
        if (!this.wanted) {
          return r;
        }
        const { offset, length } = this.wanted;
        reach = offset === last_end ? Math.min(reach * 2, largest_fetch) : block_bytes;
        if (this.held() + Math.max(length, reach) > most_held_for_a_call) {
          throw failure('SHEAF_ENOMEM',
            `reading the directory needs more than ${most_held_for_a_call >> 20} MiB at once`);
        }
        last_end = await this.load(offset, length, reach);
      }
      throw failure('SHEAF_ESYSTEM', 'the source never gave the bytes asked for');
    } finally {
      // Between calls, the newest pieces only.
      let held = this.held();
      while (held > held_bytes && this.pieces.length > 1) {
        held -= this.pieces.shift().bytes.length;
      }
    }
  }
}

function is_blob(x) {
  return typeof Blob !== 'undefined' && x instanceof Blob;
}

const in_node = typeof process !== 'undefined' && !!process.versions?.node;

function blob_source(blob) {
  return new held_source(blob.size, async (offset, length) => {
    return new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer());
  });
}

function memory_source(bytes) {
  const source = new held_source(bytes.length, async (offset, length) =>
    bytes.subarray(offset, offset + length));
  // What it fetches are views of the caller's bytes, not bytes of its own.
  source.shares = true;
  return source;
}

async function path_source(path) {
  const fs = await import('node:fs/promises');
  let handle;
  try {
    handle = await fs.open(path, 'r');
  } catch (e) {
    throw failure('SHEAF_ESYSTEM', `${path}: ${e.message}`, { systemError: e.code });
  }
  const { size } = await handle.stat();
  const source = new held_source(size, async (offset, length) => {
    const bytes = new Uint8Array(length);
    let got = 0;
    while (got < length) {
      const { bytesRead } = await handle.read(bytes, got, length - got, offset + got);
      if (bytesRead === 0) {
        break;
      }
      got += bytesRead;
    }
    return bytes.subarray(0, got);
  });
  source.close = () => handle.close();
  return source;
}

// A range of an HTTP resource, checked: a server that answers with other bytes than those asked
// (a whole body for a range, another range, another length) is refused, not believed. clip: the
// first request, which may ask past the end (the answer says where it is) and learns the size.
async function fetch_range(url, offset, length, options, clip = false) {
  const response = await fetch_or_fail(url, {
    ...options,
    headers: { ...(options.headers || {}), Range: `bytes=${offset}-${offset + length - 1}` },
  });
  if (clip && response.status === 416 &&
      /^bytes \*\/0$/.test(response.headers.get('Content-Range') || '')) {
    response.body?.cancel?.();
    return { bytes: new Uint8Array(0), total: 0 };
  }
  if (response.status !== 206) {
    response.body?.cancel?.();
    throw failure('SHEAF_ESYSTEM',
      `${url}: the server answered ${response.status} to a range request, not 206`,
      { httpStatus: response.status });
  }
  const range = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(response.headers.get('Content-Range') || '');
  const total = range && range[3] !== '*' ? Number(range[3]) : null;
  // Past 2^53 a size is no exact number here: the library would be told another.
  if (total !== null && !Number.isSafeInteger(total)) {
    response.body?.cancel?.();
    throw failure('SHEAF_ESYSTEM', `${url}: the server says a size of ${range[3]} bytes`);
  }
  const last = clip && total !== null ? Math.min(offset + length, total) - 1 : offset + length - 1;
  if (!range || Number(range[1]) !== offset || Number(range[2]) !== last) {
    response.body?.cancel?.();
    throw failure('SHEAF_ESYSTEM', `${url}: the server sent another range than the one asked`);
  }
  return { bytes: await body_of(response, last + 1 - offset, url), total };
}

// The body of a range, of exactly the length asked: a server that sends more is cut off
// there, rather than held whole (it may send without end).
async function body_of(response, length, url) {
  const bytes = new Uint8Array(length);
  let got = 0;
  const reader = response.body?.getReader();
  try {
    for (;;) {
      const { done, value } = reader ? await reader.read() : { done: true };
      if (done) {
        break;
      }
      if (value.length > length - got) {
        throw failure('SHEAF_ESYSTEM',
          `${url}: the server sent more than the ${length} bytes asked`);
      }
      bytes.set(value, got);
      got += value.length;
    }
  } catch (e) {
    reader.cancel().catch(() => {});
    throw is_module_error(e) ? e : failure('SHEAF_ESYSTEM', `${url}: ${e?.message ?? e}`);
  }
  if (got !== length) {
    throw failure('SHEAF_ESYSTEM', `${url}: the server sent ${got} bytes of ${length}`);
  }
  return bytes;
}

// fetch, its failures (no server, a connection cut) as the module's errors.
async function fetch_or_fail(url, options) {
  try {
    return await fetch(url, options);
  } catch (e) {
    throw failure('SHEAF_ESYSTEM', `${url}: ${e.cause?.message ?? e.message}`,
      { unreached: true });
  }
}

// The size comes with the first block, from the range's own header: a Content-Length may be
// that of a compressed body.
async function url_source(url, options = {}) {
  const first = await fetch_range(url, 0, block_bytes, options, true);
  const size = first.total;
  if (size === null) {
    throw failure('SHEAF_ESYSTEM', `${url}: the server does not say the resource's size`);
  }
  const source = new held_source(size, async (offset, n) => {
    const { bytes, total } = await fetch_range(url, offset, n, options);
    if (total !== size) {
      throw failure('SHEAF_ESYSTEM', `${url}: the resource changed size (${size} then ${total})`);
    }
    return bytes;
  });
  source.fetched = first.bytes.length;
  if (size > 0) {
    source.pieces.push({ start: 0, bytes: first.bytes });
  }
  return source;
}

function is_url(source) {
  if (typeof URL !== 'undefined' && source instanceof URL) {
    return true;
  }
  return typeof source === 'string' && (!in_node || /^(https?|blob|data):/i.test(source));
}

async function source_of(source, options) {
  if (is_blob(source)) {
    return blob_source(source);
  }
  if (source instanceof Uint8Array) {
    return memory_source(source);
  }
  if (source instanceof ArrayBuffer) {
    // A detached one (handed to a worker) cannot even be viewed: it reads as the empty one
    // that a view of it reads as.
    return memory_source(source.byteLength ? new Uint8Array(source) : new Uint8Array(0));
  }
  if (in_node && typeof URL !== 'undefined' && source instanceof URL && source.protocol === 'file:') {
    const { fileURLToPath } = await import('node:url');
    return path_source(fileURLToPath(source));
  }
  if (in_node && typeof source === 'string' && /^file:/i.test(source)) {
    const { fileURLToPath } = await import('node:url');
    return path_source(fileURLToPath(source));
  }
  if (is_url(source)) {
    // The page's own Blob behind a blob: URL, or the bytes of a data: URL: no server to ask
    // ranges of, and nothing copied for a blob: URL.
    if (/^(blob|data):/i.test(String(source))) {
      const response = await fetch_or_fail(source, options);
      if (!response.ok) {
        throw failure('SHEAF_ESYSTEM', `${source}: ${response.status}`);
      }
      return blob_source(await response.blob());
    }
    return url_source(source, options);
  }
  if (in_node && typeof source === 'string') {
    return path_source(source);
  }
  throw failure('SHEAF_EINVAL', 'the source is not a Blob, a Uint8Array, a URL or a path');
}

// ---- Reading -------------------------------------------------------------------------------

// The findings of a check, each handed over as the library gives it; remarks and errors in the
// library's order, and errors, the count, beside them.
async function findings_of(M, source, handle_of, check) {
  const sink_id = M.next_id++;
  let findings = [];
  try {
    const errors = await source.with_bytes(() => {
      findings = [];
      M.sinks.set(sink_id, findings);
      return check(handle_of(), sink_id);
    });
    if (errors < 0) {
      throw failure(statusName(errors), M.UTF8ToString(M._sheaf_strerror(errors)));
    }
    return Object.assign(findings, { errors });
  } finally {
    M.sinks.delete(sink_id);
  }
}

// The check of any source, as sheaf --check gives it: one cut in its directory, or that is not
// a group file, has its findings too (openArchive refuses those).
export async function checkArchive(source, options = {}) {
  const M = await core();
  const s = await source_of(source, options_of(options, 'the options'));
  const id = M.next_id++;
  M.sources.set(id, s);
  try {
    return await findings_of(M, s, () => id, (i, sink) => M._web_check_source(i, s.size, sink));
  } finally {
    M.sources.delete(id);
    await s.close?.();
  }
}

// Which members extraction refuses by their names on Linux or on Windows, as the check finds
// them: one flag a member, and the check's words for such a name.
// The check walks the whole directory: it is made when asked, not at the open.
async function refused_anywhere(M, s, handle) {
  const n = M._sheaf_count(handle);
  const flags_p = allocate(M, n * 4);
  const text_size = 256;
  const text_p = allocate(M, text_size);
  try {
    const status = await s.with_bytes(() => {
      M.HEAP32.fill(0, flags_p >> 2, (flags_p >> 2) + n);
      M.HEAPU8[text_p] = 0;
      return M._web_refused_anywhere(handle, flags_p, text_p, text_size);
    });
    if (status < 0) {
      throw failure(statusName(status), M.UTF8ToString(M._sheaf_strerror(status)));
    }
    return {
      flags: M.HEAP32.slice(flags_p >> 2, (flags_p >> 2) + n),
      text: decodeName(bytes_at(M, text_p)),
    };
  } finally {
    M._free(flags_p);
    M._free(text_p);
  }
}

// The line sheaf -x prints for member i, which it refuses with status, its reason the
// library's.
function refusal_line(M, handle, i, status, name) {
  if (status === -6) {
    return `Les donnees du membre ${name} chevauchent celles d'un autre membre : il n'est pas ` +
      'extrait (--overlap pour l\'extraire) !!!';
  }
  const reason = M.UTF8ToString(M._web_refusal_reason(handle, i, status));
  return `Erreur d'ecriture du fichier ${name} : ${reason} !!!`;
}

const member_fields = 7;

class archive {
  constructor(M, source, id, handle) {
    this.M = M;
    this.source = source;
    this.id = id;
    this.handle = handle;
    this.closed = false;
    this.members = [];
    this.by_index = []; // the same members, in their order whatever a caller does to members
    this.totals = null;
  }

  // Members and totals as the library gives them; what sheaf -x refuses as its extraction does.
  describe() {
    const M = this.M;
    const n = M._sheaf_count(this.handle);
    const table = allocate(M, n * member_fields * 4);
    const statuses = allocate(M, n * 4);
    const counts = allocate(M, 12);
    try {
      M._web_members(this.handle, table);
      M.HEAP32.fill(0, statuses >> 2, (statuses >> 2) + n);
      this.refusals_into(statuses);
      const file_size = M._web_info(this.handle, counts);
      const rows = M.HEAPU32.subarray(table >> 2, (table >> 2) + n * member_fields);
      const refused = M.HEAP32.subarray(statuses >> 2, (statuses >> 2) + n);
      for (let i = 0; i < n; ++i) {
        const r = i * member_fields;
        const nameBytes = bytes_at(M, rows[r]);
        const name = decodeName(nameBytes);
        const refusal = refused[i]
          ? Object.freeze({ code: statusName(refused[i]), text: refusal_line(M, this.handle, i, refused[i], name) })
          : null;
        this.by_index.push(Object.freeze({
          index: i,
          name,
          nameBytes,
          entry: rows[r + 1],
          offset: rows[r + 2],
          size: rows[r + 3],
          present: rows[r + 4],
          refused: refusal,
          wrapped: rows[r + 6] !== 0,
        }));
      }
      // The caller's to sort or filter; each member is frozen, as the reads trust its fields.
      this.members = [...this.by_index];
      const c = M.HEAPU32.subarray(counts >> 2, (counts >> 2) + 3);
      this.totals = Object.freeze({ fileSize: file_size, entries: c[0], count: c[1], size: c[2] });
    } finally {
      M._free(table);
      M._free(statuses);
      M._free(counts);
    }
  }

  // What sheaf -x refuses, as the library decides it; the source fails every read meanwhile,
  // so that the extraction that finds overlapping members reads nothing.
  refusals_into(statuses) {
    this.source.refuse_all = true;
    try {
      this.M._web_refusals(this.handle, statuses);
    } finally {
      this.source.refuse_all = false;
    }
  }

  check_open() {
    if (this.closed) {
      throw failure('SHEAF_EINVAL', 'the archive is closed');
    }
  }

  // A member, its index, or its name: the last member of that name, as sheaf -x writes the
  // members of a name one over the other (the library's sheaf_find_last, its rule of names).
  member_of(member) {
    if (typeof member === 'string') {
      const M = this.M;
      const p = c_string(M, name_bytes_of(member));
      const out = allocate(M, 4);
      try {
        if (M._sheaf_find_last(this.handle, p, out) !== 0) {
          throw failure('SHEAF_ENOTFOUND', `${member}: no member of that name`,
            { memberName: member });
        }
        return this.by_index[M.HEAPU32[out >> 2]];
      } finally {
        M._free(p);
        M._free(out);
      }
    }
    const i = typeof member === 'number' ? member : member?.index;
    const m = this.by_index[i];
    if (!m || (typeof member === 'object' && member !== m)) {
      throw failure('SHEAF_EINVAL', 'not a member of this archive');
    }
    return m;
  }

  // Bytes pos to pos + n of member m's present bytes, taken where the library says they lie
  // (its offset and present bytes, from sheaf_member_at) straight from the source: through the
  // library's memory they were copied twice more, and a Blob was asked a piece at a time, which
  // made reading three times slower than Blob.slice() alone in Chromium. The bytes are the
  // caller's own: a source's that another may hold (a Uint8Array given, a block held for the
  // directory) are copied.
  async fetch_piece(m, pos, n) {
    if (n === 0) {
      // No range to ask: a URL's would be a request of no bytes, which HTTP cannot say.
      this.check_open();
      return new Uint8Array(0);
    }
    const held = this.source.held_range(m.offset + pos, n);
    const bytes = held ? held.slice() : await this.source.fetch(m.offset + pos, n);
    this.check_open();
    return this.source.shares && !held ? bytes.slice() : bytes;
  }

  // The part of member's present bytes from start to end (as Blob.slice takes them; the whole
  // of them by default), clipped to them.
  range_of(member, range) {
    this.check_open();
    const m = this.member_of(member);
    const { start: from, end: to } = options_of(range, 'a range');
    const clip = (v, d) => {
      if (v === undefined) {
        return d;
      }
      if (typeof v === 'symbol' || (typeof v === 'object' && v !== null)) {
        throw failure('SHEAF_EINVAL', 'a range\'s start and end are numbers');
      }
      return Math.max(0, Math.min(m.present, Math.floor(Number(v)) || 0));
    };
    const start = clip(from, 0);
    const end = Math.max(start, clip(to, m.present));
    return { m, start, end };
  }

  // The member's present bytes (or those from range.start to range.end), as one Uint8Array:
  // one fetch of the source up to whole_read_bytes (one Blob.slice().arrayBuffer(), one range
  // request), and beyond, as a single arrayBuffer that large may fail, pieces of that size.
  async read(member, range = {}) {
    const { m, start, end } = this.range_of(member, range);
    if (end - start <= whole_read_bytes) {
      return this.fetch_piece(m, start, end - start);
    }
    let out;
    try {
      out = new Uint8Array(end - start);
    } catch (e) {
      throw failure('SHEAF_ENOMEM', `member ${m.name}: ${e.message}`);
    }
    for (let pos = start; pos < end;) {
      const n = Math.min(whole_read_bytes, end - pos);
      out.set(await this.fetch_piece(m, pos, n), pos - start);
      pos += n;
    }
    return out;
  }

  // The same bytes as a ReadableStream of pieces: only the piece being read is held.
  stream(member, range = {}) {
    const { m, start, end } = this.range_of(member, range);
    let pos = start;
    return new ReadableStream({
      pull: async (controller) => {
        if (pos >= end) {
          controller.close();
          return;
        }
        const n = Math.min(stream_piece_bytes, end - pos);
        const piece = await this.fetch_piece(m, pos, n);
        pos += n;
        controller.enqueue(piece);
      },
    }, { highWaterMark: 0 });
  }

  // The members that names choose, in directory order, as the tools choose them from their
  // command lines: a name chooses the members of that name or, holding *, ? or [, those it
  // matches (the library's patterns); excludes then leave out those they name or match; no
  // names: every member. ignoreCase: ASCII letters in either case. unchosen: the names that
  // chose none.
  select(names = [], options = {}) {
    this.check_open();
    const { excludes = [], ignoreCase = false } = options_of(options, 'the options');
    if (!Array.isArray(names) || !Array.isArray(excludes)) {
      throw failure('SHEAF_EINVAL', 'names and excludes are lists of names');
    }
    const M = this.M;
    const n = this.by_index.length;
    const held = [];
    const strings = (list) => {
      const p = allocate(M, list.length * 4);
      held.push(p);
      list.forEach((text, k) => {
        const q = c_string(M, name_bytes_of(text));
        held.push(q);
        M.HEAPU32[(p >> 2) + k] = q;
      });
      return p;
    };
    try {
      const names_p = strings(names);
      const excludes_p = strings(excludes);
      const chosen_p = allocate(M, n * 4);
      const count_p = allocate(M, 4);
      const unchosen_p = allocate(M, names.length * 4);
      held.push(chosen_p, count_p, unchosen_p);
      const status = M._web_select(this.handle, names_p, names.length, excludes_p,
        excludes.length, ignoreCase ? 1 : 0, chosen_p, count_p, unchosen_p);
      if (status !== 0 && status !== -3) {
        throw failure(statusName(status), M.UTF8ToString(M._sheaf_strerror(status)));
      }
      const count = M.HEAPU32[count_p >> 2];
      const chosen = Array.from(M.HEAPU32.subarray(chosen_p >> 2, (chosen_p >> 2) + count),
        (i) => this.by_index[i]);
      const unchosen = names.filter((_, k) => M.HEAP32[(unchosen_p >> 2) + k] !== 0);
      return Object.assign(chosen, { unchosen });
    } finally {
      for (const p of held) {
        M._free(p);
      }
    }
  }

  // Whether the whole of name matches pattern, as the library matches: * any bytes, ? one
  // byte, [abc], [a-z] and [!a] one byte of a set or not, \ the next byte as itself.
  matches(pattern, name, options = {}) {
    const { ignoreCase = false } = options_of(options, 'the options');
    const M = this.M;
    const p = c_string(M, name_bytes_of(pattern));
    const q = c_string(M, name_bytes_of(name));
    try {
      return M._sheaf_match(p, q, ignoreCase ? 1 : 0) !== 0;
    } finally {
      M._free(p);
      M._free(q);
    }
  }

  // What sheaf -x refuses on Linux or on Windows, one value a member in directory order (by
  // index): null, or {code: 'SHEAF_ENAME', text} with the check's words for a name refused
  // there, or else the member's refused.
  refusedAnywhere() {
    this.check_open();
    if (!this.anywhere) {
      this.anywhere = refused_anywhere(this.M, this.source, this.handle).then((found) => {
        return Object.freeze(this.by_index.map((m, i) => (found.flags[i]
          ? Object.freeze({ code: 'SHEAF_ENAME', text: found.text })
          : m.refused)));
      });
    }
    return this.anywhere;
  }

  // The findings sheaf --check prints, in its order, and the count of errors among them.
  async check() {
    this.check_open();
    // Closed while it waited for bytes, the handle is gone: each attempt asks again.
    const handle_of = () => {
      this.check_open();
      return this.handle;
    };
    return findings_of(this.M, this.source, handle_of, (h, sink) => this.M._web_check(h, sink));
  }

  // A writer over this archive, as sheaf -u and -d change it: the archive is copied into the
  // library's file system (in JavaScript's memory, not the WebAssembly memory) for its writer.
  async edit() {
    this.check_open();
    const M = await new_core();
    const path = `/edit${M.next_id++}.grp`;
    try {
      const stream = M.FS.open(path, 'w');
      try {
        for (let pos = 0; pos < this.source.size;) {
          const n = Math.min(piece_bytes, this.source.size - pos);
          const bytes = await this.source.fetch(pos, n);
          M.FS.write(stream, bytes, 0, n, pos);
          pos += n;
        }
      } finally {
        M.FS.close(stream);
      }
    } catch (e) {
      try {
        M.FS.unlink(path);
      } catch {
        // Not made.
      }
      // The file system in memory refuses to grow: the archive does not fit.
      throw is_module_error(e) ? e : failure('SHEAF_ENOMEM', `the archive does not fit in memory: ${e?.message ?? e}`);
    }
    // A member kept is read, when renamed, from the copy: the archive may be closed by then.
    const kept = new Map();
    for (const m of this.by_index) {
      kept.set(m.name, { copy: path, member: m });
    }
    try {
      return new writer(M, path, 0, kept);
    } catch (e) {
      M.FS.unlink(path);
      throw e;
    }
  }

  async close() {
    if (this.closed) {
      return;
    }
    this.closed = true;
    this.M._sheaf_close(this.handle);
    this.M.sources.delete(this.id);
    await this.source.close?.();
  }
}

// Opens an archive: a Blob or File, a Uint8Array, a URL (read by HTTP range requests), or in
// Node a path. Reads its directory only.
export async function openArchive(source, options = {}) {
  const M = await core();
  const s = await source_of(source, options_of(options, 'the options'));
  const id = M.next_id++;
  M.sources.set(id, s);
  const e = M._web_error_new();
  try {
    // The count and the directory are asked first in one fetch where the count says how long
    // the directory is, rather than a block at a time.
    if (s.size >= 2) {
      if (!s.pieces.length) {
        await s.load(0, 2);
      }
      const first = s.pieces[0].bytes;
      const directory_end = Math.min(s.size, 2 + 22 * (first[0] | (first[1] << 8)) + block_bytes);
      if (directory_end > first.length) {
        await s.load(first.length, directory_end - first.length, 0);
      }
    }
    const handle = await s.with_bytes(() => M._web_open(id, s.size, e));
    if (!handle) {
      throw error_of(M, e, -1);
    }
    const a = new archive(M, s, id, handle);
    try {
      a.describe();
    } catch (err) {
      M._sheaf_close(handle);
      throw err;
    }
    return a;
  } catch (err) {
    M.sources.delete(id);
    await s.close?.();
    throw err;
  } finally {
    M._free(e);
  }
}

// ---- Writing -------------------------------------------------------------------------------

const SHEAF_CREATE = 1;
const no_exact_form = 'pas de forme exacte dans la page de code des archives';
const largest_size = 0xffffffff;

function size_of(data) {
  if (is_blob(data)) {
    return data.size;
  }
  if (data instanceof Uint8Array) {
    return data.length;
  }
  if (data instanceof ArrayBuffer) {
    return data.byteLength;
  }
  throw failure('SHEAF_EINVAL', 'the bytes are not a Uint8Array, an ArrayBuffer or a Blob');
}

// The archive's name of text, as a C string's bytes; a character with no form in code page 1252
// is refused as the library refuses it, and 0x00, which would end the C string, as a blank.
function name_bytes_of(text) {
  if (typeof text !== 'string') {
    throw failure('SHEAF_EINVAL', 'a name is a string');
  }
  const bytes = encodeName(text.replaceAll('\0', ' '));
  if (!bytes) {
    throw failure('SHEAF_ENAME', `${text}: ${no_exact_form}`, {
      memberName: text, refusal: no_exact_form, status: -4,
    });
  }
  return bytes;
}

// bytes[0, size) as a Blob that reads back whole: Chromium cannot read a Blob made of one
// buffer past about 512 MiB, nor one made with new Blob() of that much in any pieces, while a
// Blob that a Response makes of a stream reads, as the browser may keep it on disk.
async function blob_of(bytes, size) {
  let pos = 0;
  const pieces = new ReadableStream({
    pull(controller) {
      if (pos >= size) {
        controller.close();
        return;
      }
      const n = Math.min(piece_bytes, size - pos);
      // A piece of this realm's own: the file system's may be of another, or no typed array.
      const piece = new Uint8Array(n);
      piece.set(bytes.subarray ? bytes.subarray(pos, pos + n) : bytes.slice(pos, pos + n));
      controller.enqueue(piece);
      pos += n;
    },
  }, { highWaterMark: 0 });
  return new Response(pieces).blob();
}

// A change: each call is made at once on a writer of the library, whose refusals it throws, over
// bytes not yet there (the library reads added bytes only when it writes); finish() makes the
// same calls again with the bytes, and writes the new archive.
class writer {
  constructor(M, path, flags, kept) {
    this.M = M;
    this.path = path;
    this.flags = flags;
    this.steps = [];
    this.data = kept; // name -> what its member holds now: {archive, member} or {bytes}
    this.finished = false;
    this.placeholder = allocate(M, 1);
    this.w = this.open_writer();
  }

  open_writer() {
    const M = this.M;
    const path_p = c_string(M, new TextEncoder().encode(this.path));
    const out = allocate(M, 4);
    const e = M._web_error_new();
    try {
      const status = M._sheaf_edit_detail(path_p, this.flags, 0, out, e);
      if (status !== 0) {
        throw error_of(M, e, status);
      }
      return M.HEAPU32[out >> 2];
    } finally {
      M._free(path_p);
      M._free(out);
      M._free(e);
    }
  }

  refusal(status) {
    const M = this.M;
    const e = M._web_error_new();
    try {
      M._sheaf_writer_error_detail(this.w, e);
      const err = error_of(M, e, status);
      const reason = err.refusal || err.message;
      // An empty name, or none, said before the reason would leave it after a bare ": ".
      err.message = err.memberName ? `${err.memberName}: ${reason}` : reason;
      return err;
    } finally {
      M._free(e);
    }
  }

  check_open() {
    if (this.finished) {
      throw failure('SHEAF_EINVAL', 'the change is finished');
    }
  }

  // One step on writer w; data_p the bytes' address, or the placeholder before finish().
  apply(w, step, data_p) {
    const M = this.M;
    const name_p = c_string(M, step.bytes);
    try {
      if (step.kind === 'add') {
        const size = Math.min(step.size, largest_size);
        return M._sheaf_add_memory(w, name_p, data_p ?? this.placeholder, size);
      }
      return M._sheaf_remove(w, name_p);
    } finally {
      M._free(name_p);
    }
  }

  step(kind, name, data, size) {
    this.check_open();
    const bytes = name_bytes_of(name);
    const step = { kind, name, bytes, data, size };
    const status = this.apply(this.w, step, null);
    if (status !== 0) {
      throw this.refusal(status);
    }
    this.steps.push(step);
    return step;
  }

  // Adds bytes (a Uint8Array, an ArrayBuffer or a Blob) as member name: in place of a member
  // of that name, or at the end.
  add(name, data) {
    const holding = { bytes: data };
    const step = this.step('add', name, holding, size_of(data));
    this.data.set(name, holding);
    return step.size;
  }

  // Removes every member of that name.
  remove(name) {
    this.step('remove', name, null, 0);
    this.data.delete(name);
  }

  // Renames a member: as sheaf -d old then sheaf -u new make it, the member moves to the end
  // (or in place of a member named new).
  rename(old_name, new_name) {
    this.check_open();
    const held = this.data.get(old_name);
    if (!held) {
      throw failure('SHEAF_ENOTFOUND', `${old_name}: no member of that name`, {
        memberName: old_name,
      });
    }
    const size = held.member ? held.member.present : size_of(held.bytes);
    // Refused names are refused before anything changes.
    name_bytes_of(new_name);
    this.remove(old_name);
    try {
      this.step('add', new_name, held, size);
    } catch (e) {
      this.steps.pop();
      this.data.set(old_name, held);
      this.abandon();
      throw e;
    }
    this.data.set(new_name, held);
  }

  // How many members the new archive would hold now.
  get count() {
    this.check_open();
    return this.M._sheaf_writer_count(this.w);
  }

  // The names the new archive would hold now, in its order.
  get names() {
    this.check_open();
    const M = this.M;
    const n = M._sheaf_writer_count(this.w);
    const names = [];
    for (let i = 0; i < n; ++i) {
      names.push(decodeName(bytes_at(M, M._sheaf_writer_name_at(this.w, i))));
    }
    return names;
  }

  // After a refused step inside rename, the writer is made again from the steps kept.
  abandon() {
    this.M._sheaf_discard(this.w);
    this.w = this.open_writer();
    for (const step of this.steps) {
      this.apply(this.w, step, null);
    }
  }

  // What a step adds holds an archive's member or bytes of the caller's.
  async bytes_of(step) {
    const d = step.data;
    if (d.member) {
      const node = this.M.FS.lookupPath(d.copy).node;
      return node.contents.subarray(d.member.offset, d.member.offset + d.member.present);
    }
    // A File changed or gone since it was added, a buffer handed to a worker (detached) or
    // resized: the module's error, naming the member. The library would otherwise write the
    // size added over other bytes, or bytes of its own memory past them.
    const changed = (why, cause) => failure('SHEAF_ESYSTEM', `${step.name}: ${why}`,
      { memberName: step.name, cause });
    if (step.size === 0) {
      return new Uint8Array(0);
    }
    let bytes = d.bytes;
    if (is_blob(d.bytes)) {
      try {
        bytes = new Uint8Array(await d.bytes.arrayBuffer());
      } catch (e) {
        throw changed(e?.message ?? String(e), e);
      }
    } else if (d.bytes instanceof ArrayBuffer) {
      // A detached one cannot even be viewed; its length is 0.
      bytes = d.bytes.byteLength === step.size ? new Uint8Array(d.bytes) : d.bytes;
    }
    if (bytes.byteLength !== step.size) {
      throw changed(`${step.size} bytes when added, ${bytes.byteLength} now`);
    }
    return bytes;
  }

  // The new archive as a Blob, byte for byte what sheaf -c (-u, -d) makes of the same steps.
  async finish() {
    this.check_open();
    this.finished = true;
    const M = this.M;
    M._sheaf_discard(this.w);
    this.w = 0;
    const held = [];
    let w = 0;
    try {
      // The bytes first (reading them may wait), then the steps in one go.
      const data = [];
      for (const step of this.steps) {
        data.push(step.kind === 'add' ? await this.bytes_of(step) : null);
      }
      w = this.open_writer();
      this.steps.forEach((step, k) => {
        let p = null;
        if (data[k]) {
          p = allocate(M, data[k].length);
          held.push(p);
          M.HEAPU8.set(data[k], p);
          data[k] = null;
        }
        const status = this.apply(w, step, p);
        if (status !== 0) {
          const keep = this.w;
          this.w = w;
          const err = this.refusal(status);
          this.w = keep;
          throw err;
        }
      });
      const status = M._sheaf_commit(w, 0, 0);
      w = 0;
      if (status !== 0) {
        throw failure(statusName(status), M.UTF8ToString(M._sheaf_strerror(status)));
      }
      const node = M.FS.lookupPath(this.path).node;
      return await blob_of(node.contents, node.usedBytes);
    } finally {
      if (w) {
        M._sheaf_discard(w);
      }
      for (const p of held) {
        M._free(p);
      }
      M._free(this.placeholder);
      try {
        M.FS.unlink(this.path);
      } catch {
        // Nothing was written.
      }
    }
  }

  // Drops the change.
  discard() {
    if (!this.finished) {
      this.finished = true;
      this.M._sheaf_discard(this.w);
      this.w = 0;
      this.M._free(this.placeholder);
      try {
        this.M.FS.unlink(this.path);
      } catch {
        // A new archive is not there before finish().
      }
    }
  }
}

// A writer of a new archive, as sheaf -c makes it.
export async function newArchive() {
  const M = await new_core();
  return new writer(M, `/new${M.next_id++}.grp`, SHEAF_CREATE, new Map());
}

// The size of the library's WebAssembly memory now, in bytes: what reading costs it.
export async function memoryBytes() {
  return (await core()).HEAPU8.length;
}
