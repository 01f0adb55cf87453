// The URL route, against a server on 127.0.0.1 that counts the bytes it serves: the listing
// fetches at most the directory and 64 KiB, a member at most its bytes and 64 KiB; a server that
// lies about ranges is refused, never believed.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { archive_bytes, sheaf } from './harness.mjs';

// Serves bytes under /g.grp, as honest asks (GET of one range, clipped to the end, 416 past
// it), or as a liar of a kind; served counts the bytes of bodies sent.
async function serve(bytes, lie = null) {
  const state = { served: 0, requests: 0 };
  const server = http.createServer((request, response) => {
    ++state.requests;
    if (request.url !== '/g.grp' || lie === 'absent') {
      response.writeHead(404).end();
      return;
    }
    const head = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes' };
    const m = /^bytes=(\d+)-(\d+)$/.exec(request.headers.range || '');
    if (!m || lie === 'whole body') {
      state.served += bytes.length;
      response.writeHead(200, { ...head, 'Content-Length': bytes.length }).end(bytes);
      return;
    }
    if (lie === 'stall head') {
      return;
    }
    let from = Number(m[1]);
    if (from >= bytes.length) {
      response.writeHead(416, { ...head, 'Content-Range': `bytes */${bytes.length}` }).end();
      return;
    }
    const to = Math.min(Number(m[2]), bytes.length - 1);
    if (lie === 'other range') {
      from += 1;
    }
    let body = bytes.subarray(from, to + 1);
    const total = lie === 'no size' ? '*' : lie === 'huge size' ? '99999999999999999999999'
      : lie === 'other size' && state.requests > 1 ? bytes.length + 1 : bytes.length;
    if (lie === 'short body') {
      body = body.subarray(0, body.length - 1);
    }
    if (lie === 'stall body') {
      response.writeHead(206, { ...head, 'Content-Length': body.length,
        'Content-Range': `bytes ${from}-${to}/${total}` });
      response.write(body.subarray(0, 10));
      return;
    }
    if (lie === 'endless body') {
      // The range's header, then bytes as long as the client takes them.
      response.writeHead(206, { ...head, 'Content-Range': `bytes ${from}-${to}/${total}` });
      const more = () => {
        while (!response.destroyed && response.write(Buffer.alloc(1 << 16, 1))) {
          state.served += 1 << 16;
        }
        if (!response.destroyed) {
          response.once('drain', more);
        }
      };
      more();
      return;
    }
    state.served += body.length;
    response.writeHead(206, { ...head, 'Content-Length': body.length,
      'Content-Range': `bytes ${from}-${to}/${total}` });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.url = `http://127.0.0.1:${server.address().port}/g.grp`;
  // A liar's connection may still be sending: closed with the server.
  state.close = () => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  return state;
}

// A directory of 3,000 entries (66 KiB) and, among small members, one of 1 MiB and one of 200 KiB.
const members = [];
for (let i = 0; i < 2996; ++i) {
  members.push([`m${i}`, String(i)]);
}
members.splice(1500, 0, ['big.bin', Buffer.alloc(1 << 20, 7)]);
members.push(['mid.bin', Buffer.alloc(200 << 10, 9)]);
const bytes = archive_bytes(members);
const directory = 2 + 22 * (members.length + 1);

test('listing fetches the directory and at most 64 KiB more; a member its bytes and 64 KiB', async () => {
  const s = await serve(bytes);
  try {
    const a = await sheaf.openArchive(s.url);
    assert.equal(a.members.length, members.length);
    assert.ok(s.served <= directory + 65536, `listing fetched ${s.served} bytes`);
    assert.ok(s.served >= directory);
    const expected = await sheaf.openArchive(new Uint8Array(bytes));
    assert.deepEqual(a.members, expected.members);
    assert.deepEqual(a.totals, expected.totals);
    for (const name of ['big.bin', 'mid.bin', 'm7']) {
      const m = a.members.find((x) => x.name === name);
      const before = s.served;
      assert.deepEqual(Buffer.from(await a.read(m)), Buffer.from(await expected.read(m.index)));
      assert.ok(s.served - before <= m.size + 65536, `${name}: ${s.served - before} bytes`);
    }
    assert.deepEqual(await a.check(), await expected.check());
    await a.close();
    assert.deepEqual(await sheaf.checkArchive(new URL(s.url)), await expected.check());
  } finally {
    await s.close();
  }
});

const liars = [
  ['answers 404', 'absent'],
  ['says no size', 'no size'],
  ['sends the whole body for a range', 'whole body'],
  ['sends another range than the one asked', 'other range'],
  ['says another size in a later range', 'other size'],
  ['sends a body short of its range', 'short body'],
  // Past 2^53 a size is no exact number in JavaScript: the library would be given another.
  ['says a size no number holds exactly', 'huge size'],
  // The module takes no more than the range asked, rather than all the server sends.
  ['sends a body that never ends', 'endless body'],
];

for (const [row, lie] of liars) {
  test(`a server that ${row} is refused`, { timeout: 60000 }, async () => {
    const s = await serve(bytes, lie);
    try {
      await assert.rejects(sheaf.openArchive(s.url), (e) => e.code === 'SHEAF_ESYSTEM');
      if (lie === 'endless body') {
        assert.ok(s.served <= directory + (1 << 20), `${s.served} bytes served`);
      }
    } finally {
      await s.close();
    }
  });
}

// A server that stalls: the module waits as fetch waits, and the caller's signal (its options
// go to fetch) ends the wait with the module's error.
for (const lie of ['stall head', 'stall body']) {
  test(`a server that stalls (${lie}), and the caller's signal`, { timeout: 60000 }, async () => {
    const s = await serve(bytes, lie);
    // A controller and a timer rather than AbortSignal.timeout(): Node 18 (Debian 12's) may
    // collect a timeout signal that nothing else holds, and then it never fires.
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), 200);
    try {
      await assert.rejects(sheaf.openArchive(s.url, { signal: stop.signal }),
        (e) => e instanceof Error && e.code === 'SHEAF_ESYSTEM');
    } finally {
      clearTimeout(timer);
      await s.close();
    }
  });
}

test('a server that stops answering after the listing: reads fail, as the module fails', async () => {
  const s = await serve(bytes);
  const a = await sheaf.openArchive(s.url);
  await s.close();
  await assert.rejects(a.read(a.members[1500]), (e) => e.code === 'SHEAF_ESYSTEM');
  await a.close();
});

test('no server at all', async () => {
  await assert.rejects(sheaf.openArchive('http://127.0.0.1:9/g.grp'),
    (e) => e.code === 'SHEAF_ESYSTEM');
});

test('small and empty resources, read whole by the first request', async () => {
  for (const small of [archive_bytes([['a.txt', 'hello']]), Buffer.alloc(0)]) {
    const s = await serve(small);
    try {
      if (small.length === 0) {
        await assert.rejects(sheaf.openArchive(s.url), (e) => e.code === 'SHEAF_ETRUNCATED');
        continue;
      }
      const a = await sheaf.openArchive(s.url);
      assert.equal(s.requests, 1);
      assert.equal(Buffer.from(await a.read(a.members[0])).toString(), 'hello');
      // The member came with the directory: nothing more is asked.
      assert.equal(s.requests, 1);
      assert.equal(s.served, small.length);
    } finally {
      await s.close();
    }
  }
});

// The check after the listing reads what the listing fetched (the directory and a block past
// it), so that a page that checks as it opens fetches nothing more.
const check_rows = [
  ['a member of 1 MiB and a small one', archive_bytes([['GRAND.BIN', Buffer.alloc(1 << 20, 3)],
    ['PETIT.TXT', 'x']])],
  ['3,000 members', bytes],
];
for (const [name, archive] of check_rows) {
  test(`the check of ${name} by URL fetches nothing beyond the listing`, async () => {
    const s = await serve(archive);
    try {
      const a = await sheaf.openArchive(s.url);
      const listed = s.served;
      assert.deepEqual(await a.check(), await sheaf.checkArchive(new Uint8Array(archive)));
      assert.equal(s.served, listed);
      await a.close();
    } finally {
      await s.close();
    }
  });
}

// No bytes to read asks the server nothing: a range of no bytes is no HTTP range.
test('reading no bytes of a member by URL fetches nothing', async () => {
  const far = Buffer.alloc(200 << 10, 5);
  const s = await serve(archive_bytes([['far.bin', far], ['vide', ''], ['z', 'zz']]));
  try {
    const a = await sheaf.openArchive(s.url);
    const asked = s.requests;
    const rows = [[a.members[1], {}], [a.members[2], { start: 1, end: 1 }], [a.members[0], { start: far.length }]];
    for (const [m, range] of rows) {
      assert.equal((await a.read(m, range)).length, 0);
      const chunks = [];
      for await (const chunk of a.stream(m, range)) {
        chunks.push(chunk);
      }
      assert.equal(chunks.length, 0);
    }
    assert.equal(s.requests, asked);
    await a.close();
  } finally {
    await s.close();
  }
});
