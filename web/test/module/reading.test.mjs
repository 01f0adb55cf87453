// The module reads every archive as the built sheaf reads it: its listing (-tv), its check
// (--check -v), its members' bytes (-xO) and what its extraction refuses (-x), from each kind
// of source; crafted, cut and hostile archives alike.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  archive_bytes, check_lines, entry_record, latin1, listing, little_endian_16, raw_archive,
  run_sheaf, scratch, sentinel, sheaf,
} from './harness.mjs';

const well_formed = archive_bytes([['a.txt', 'hello'], ['vide', ''], ['b.bin', '0123456789']]);

// Lower-case letters and spaces after a count of 40: a file that is not a group file.
function letters_file() {
  let x = 30;
  const letters = 'abcdefghijklmnopqrstuvwxyz    ';
  let text = '';
  for (let i = 0; i < 40 * 22 + 100; ++i) {
    x = (x * 1103515245 + 12345) % 2147483648;
    text += letters[x % 30];
  }
  return Buffer.concat([little_endian_16(40), Buffer.from(text, 'latin1')]);
}

// name, bytes, and the code the open refuses them with (null: opened).
const rows = [
  ['well formed', well_formed, null],
  ['cut inside a member', well_formed.subarray(0, well_formed.length - 4), null],
  ['duplicates, and names equal but for case', archive_bytes([['a', '1'], ['a', '2'], ['A', '3']]), null],
  ['names that extraction refuses', archive_bytes([['../up', 'x'], ['con.txt', 'y'], ['a:b', 'z'],
    ['ok', 'w'], ['sub/in', 'v'], [Buffer.from('../\x80\xe9', 'latin1'), 'u']]), null],
  // No system makes a file of these: sheaf -x fails on each, as it fails to write it.
  ['names no file can bear', archive_bytes([['', 'e'], ['.', 'd'], ['a/', 's'], ['a/.', 'p'],
    ['ok', 'k'], ['a/./b', 'b']]), null],
  ['names of code page 1252', archive_bytes([[Buffer.from([0x80, 0x2e, 0x74]), 'euro'],
    [Buffer.from([0xe9, 0x74, 0xe9]), 'ete'], [Buffer.from([0x81, 0x9d]), 'holes']]), null],
  // a's next offset is below its own: its size wraps.
  ['a wrapped size', raw_archive(3, [['a', 70], ['b', 68], [sentinel, 80]], 'x'.repeat(12)), null],
  // a (68 to 72) and c (70 to 80) overlap; b's size wraps.
  ['members that overlap', raw_archive(4, [['a', 90], ['b', 94], ['c', 92], [sentinel, 102]],
    '0123456789ab'), null],
  ['a sentinel past the end', raw_archive(2, [['a', 46], [sentinel, 1000]], 'abc'), null],
  ['a name running over its offset', Buffer.concat([little_endian_16(2),
    Buffer.from('ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'latin1'), entry_record(sentinel, 46)]), null],
  ['whitespace before a name', Buffer.concat([little_endian_16(2), Buffer.from('  ', 'latin1'),
    entry_record('a', 48), entry_record(sentinel, 50), Buffer.from('xy')]), null],
  ['a count of 0 and nothing after it', little_endian_16(0), null],
  ['an empty file', Buffer.alloc(0), 'SHEAF_ETRUNCATED'],
  ['cut inside its count', Buffer.from([3]), 'SHEAF_ETRUNCATED'],
  ['cut inside its directory', well_formed.subarray(0, 30), 'SHEAF_ETRUNCATED'],
  ['a count of 65,535 over three entries', Buffer.concat([little_endian_16(65535),
    entry_record('a', 68), entry_record('b', 68), entry_record(sentinel, 68)]), 'SHEAF_ETRUNCATED'],
  ['not a group file', letters_file(), 'SHEAF_ENOTGROUP'],
  // The reader walks whitespace to the next name however far it runs: the module fetches as it
  // walks, twice as much at each step.
  ['20 MiB of whitespace and then a name, cut', Buffer.concat([little_endian_16(2),
    Buffer.alloc(20 << 20, 0x20), entry_record('a', 16)]), 'SHEAF_ETRUNCATED'],
  ['1 MiB of whitespace before the first name', Buffer.concat([little_endian_16(2),
    Buffer.alloc(1 << 20, 0x20), entry_record('a', 2 + (1 << 20) + 44),
    entry_record(sentinel, 2 + (1 << 20) + 47), Buffer.from('abc')]), null],
];

// What sheaf -x prints of the members, in their order: a refusal or a cut.
function extraction_errors(members) {
  return members.map((m) => {
    if (m.refused) {
      // The text is for a page: its name decoded from code page 1252, which sheaf prints as bytes.
      return `${latin1(sheaf.encodeName(m.refused.text))}\n`;
    }
    return m.present < m.size ? `Fichier ${latin1(m.nameBytes)} tronque : ${m.present} octets sur ${m.size} !!!\n` : '';
  }).join('');
}

for (const [name, bytes, refused_with] of rows) {
  test(name, async () => {
    const folder = scratch();
    const file = path.join(folder, 'g.grp');
    fs.writeFileSync(file, bytes);

    // The check: of any file, opened or not.
    const checked = run_sheaf(folder, ['--check', '-v', 'g.grp']);
    const findings = await sheaf.checkArchive(file);
    assert.equal(check_lines(findings), checked.output.replace(/[^\n]*\n$/, ''));
    assert.equal(findings.errors === 0, checked.status === 0);

    const listed = run_sheaf(folder, ['-tv', 'g.grp']);
    if (refused_with) {
      await assert.rejects(sheaf.openArchive(file), (e) => e.code === refused_with);
      assert.equal(listed.output, '');
      assert.equal(listed.status, 1);
      return;
    }
    // Every kind of source reads alike.
    const a = await sheaf.openArchive(file);
    for (const other of [new Uint8Array(bytes), new Blob([bytes])]) {
      const b = await sheaf.openArchive(other);
      assert.deepEqual(b.members, a.members);
      assert.deepEqual(b.totals, a.totals);
      await b.close();
    }
    assert.equal(listing(a.members), listed.output);
    const cut_lines = a.members.filter((m) => m.present < m.size)
      .map((m) => `Fichier ${latin1(m.nameBytes)} tronque : ${m.present} octets sur ${m.size} !!!\n`);
    assert.equal(listed.errors, cut_lines.join(''));
    assert.equal(listed.status, cut_lines.length ? 1 : 0);
    assert.equal(a.totals.fileSize, bytes.length);
    assert.equal(a.totals.count, a.members.length);
    assert.equal(a.totals.size, a.members.reduce((k, m) => (k + m.size) % 2 ** 32, 0));
    assert.deepEqual(await a.check(), findings);
    // What extraction refuses on Linux or on Windows: the names the check finds refused there
    // (SHEAF_FINDING_REFUSED_NAME), and whatever sheaf -x refuses here.
    const refused_name = 9;
    const anywhere = new Set(findings.filter((f) => f.code === refused_name).map((f) => f.entry));
    const refusals = await a.refusedAnywhere();
    assert.deepEqual(a.members.filter((m) => refusals[m.index]).map((m) => m.entry),
      a.members.filter((m) => m.refused || anywhere.has(m.entry)).map((m) => m.entry));
    for (const m of a.members) {
      assert.deepEqual(refusals[m.index], anywhere.has(m.entry) ? { code: 'SHEAF_ENAME',
        text: findings.find((f) => f.entry === m.entry && f.code === refused_name).text } : m.refused);
    }

    // The bytes: each member's present bytes, as sheaf -xO writes them (it refuses a wrapped
    // size whatever the options).
    const out = run_sheaf(folder, ['-xO', '--overlap', 'g.grp'], { binary: true });
    const read = [];
    for (const m of a.members) {
      const got = await a.read(m);
      assert.equal(got.length, m.present);
      if (!m.wrapped) {
        read.push(got);
      }
    }
    assert.deepEqual(Buffer.concat(read), out.output);

    // What extraction refuses, and why, as sheaf -x says it.
    // The folders a member's name holds are the system's, not the archive's: sheaf -x writes
    // into those that are there, and they are.
    fs.mkdirSync(path.join(folder, 'x'));
    for (const m of a.members) {
      const n = latin1(m.nameBytes);
      if (n.includes('/') && !n.split('/').includes('..') && !n.startsWith('/')) {
        fs.mkdirSync(path.join(folder, 'x', path.dirname(n)), { recursive: true });
      }
    }
    const extracted = run_sheaf(path.join(folder, 'x'), ['-x', '../g.grp']);
    assert.equal(extraction_errors(a.members), extracted.errors);
    await a.close();
    await assert.rejects(a.read(a.members[0] ?? 0), (e) => e.code === 'SHEAF_EINVAL');
  });
}

test('a member of another archive, or none, is refused', async () => {
  const a = await sheaf.openArchive(new Uint8Array(well_formed));
  const b = await sheaf.openArchive(new Uint8Array(well_formed));
  for (const wrong of [b.members[0], 3, -1, { ...a.members[0] }, null]) {
    await assert.rejects(a.read(wrong), (e) => e.code === 'SHEAF_EINVAL');
  }
  assert.deepEqual(latin1(await a.read(0)), 'hello');
});

test('sources that are none', async () => {
  for (const wrong of [42, {}, null, path.join(scratch(), 'absent.grp')]) {
    await assert.rejects(sheaf.openArchive(wrong),
      (e) => ['SHEAF_EINVAL', 'SHEAF_ESYSTEM'].includes(e.code));
  }
});

// A member of 33 MiB crosses the module's stream pieces of 16 MiB.
const nine = Buffer.alloc(33 << 20);
for (let i = 0; i < nine.length; i += 4096) {
  nine.writeUInt32LE(i, i);
}
const pieces_archive = archive_bytes([['a.txt', 'hello'], ['nine.bin', nine], ['b', 'xyz']]);

test('parts of a member, as Blob.slice takes them, and streams of them', async () => {
  const a = await sheaf.openArchive(new Blob([pieces_archive]));
  const m = a.members[1];
  const rows = [
    [{}, 0, nine.length],
    [{ start: 16 << 20 }, 16 << 20, nine.length],
    [{ start: (16 << 20) - 1, end: (32 << 20) + 1 }, (16 << 20) - 1, (32 << 20) + 1],
    [{ end: 1024 }, 0, 1024],
    [{ start: 10, end: 5 }, 10, 10],
    [{ start: -5, end: 2 ** 40 }, 0, nine.length],
    [{ start: nine.length }, nine.length, nine.length],
  ];
  for (const [range, from, to] of rows) {
    assert.deepEqual(Buffer.from(await a.read(m, range)), nine.subarray(from, to), JSON.stringify(range));
    const chunks = [];
    for await (const chunk of a.stream(m, range)) {
      assert.ok(chunk.length <= 16 << 20);
      chunks.push(chunk);
    }
    assert.deepEqual(Buffer.concat(chunks), nine.subarray(from, to), JSON.stringify(range));
  }
  // Reads at once, of every member, share the archive.
  const all = await Promise.all([...a.members, ...a.members].map((x) => a.read(x)));
  assert.deepEqual(all.map((b) => b.length), [5, nine.length, 3, 5, nine.length, 3]);
  assert.deepEqual(Buffer.from(all[4]), nine);
  const [findings, again] = await Promise.all([a.check(), a.read(m, { end: 4 })]);
  assert.equal(findings.errors, 0);
  assert.deepEqual(Buffer.from(again), nine.subarray(0, 4));
});

test('a file that shrinks after the open, and an archive closed during a read', async () => {
  const file = path.join(scratch(), 'g.grp');
  fs.writeFileSync(file, pieces_archive);
  const a = await sheaf.openArchive(file);
  fs.truncateSync(file, 100);
  // As sheaf_read says it: the bytes the file promised are gone.
  await assert.rejects(a.read(a.members[1]), (e) => e.code === 'SHEAF_ESYSTEM');
  assert.deepEqual(Buffer.from(await a.read(a.members[0])), Buffer.from('hello'));
  fs.writeFileSync(file, pieces_archive);
  const reading = assert.rejects(a.read(a.members[1]),
    (e) => e.code === 'SHEAF_EINVAL' || e.code === 'SHEAF_ESYSTEM');
  await a.close();
  await reading;
  assert.throws(() => a.stream(a.members[1]), (e) => e.code === 'SHEAF_EINVAL');
});

test('an archive closed while its check waits for bytes', async () => {
  // 9 MiB of whitespace before the first name: more than the module holds between calls, so
  // that the check fetches again.
  const far = 2 + (9 << 20);
  const bytes = Buffer.concat([little_endian_16(2), Buffer.alloc(9 << 20, 0x20),
    entry_record('a', far + 44), entry_record(sentinel, far + 47), Buffer.from('abc')]);
  const a = await sheaf.openArchive(new Blob([bytes]));
  assert.deepEqual(await a.check(), await sheaf.checkArchive(bytes));
  const checking = assert.rejects(a.check(), (e) => e.code === 'SHEAF_EINVAL');
  await a.close();
  await checking;
});

test('members are the caller\'s to sort, and frozen', async () => {
  const a = await sheaf.openArchive(new Uint8Array(well_formed));
  a.members.sort((x, y) => x.name.localeCompare(y.name));
  assert.deepEqual(a.members.map((m) => m.name), ['a.txt', 'b.bin', 'vide']);
  assert.equal(latin1(await a.read(a.members[1])), '0123456789');
  assert.equal(latin1(await a.read(2)), '0123456789');
  assert.throws(() => { a.members[1].offset = 0; }, TypeError);
  assert.throws(() => { a.totals.count = 0; }, TypeError);
});

test('a data: URL and a file: URL', async () => {
  const file = path.join(scratch(), 'g.grp');
  fs.writeFileSync(file, well_formed);
  for (const source of [`data:application/octet-stream;base64,${well_formed.toString('base64')}`,
    `file://${file}`, new URL(`file://${file}`)]) {
    const a = await sheaf.openArchive(source);
    assert.equal(latin1(await a.read(0)), 'hello');
    await a.close();
  }
});

// Names and patterns choose the members that sheaf -t lists for the same words; a name that
// chooses none is unchosen, as sheaf -t says it.
const chosen_from = archive_bytes([['a.txt', '1'], ['b.bin', '2'], ['vide', ''], ['A.TXT', '3'],
  ['c.txt', '4'], ['[x]', '5'], ['a.txt', '6']]);
const selections = [
  [[], {}, []],
  [['*.txt'], {}, []],
  [['a*', 'nothing'], {}, []],
  [['a.*'], { ignoreCase: true }, ['--ignore-case']],
  [['[ab]*'], { excludes: ['*.bin'] }, ['--exclude=*.bin']],
  [['*'], { excludes: ['a.txt', 'v?de'], ignoreCase: true }, ['--exclude=a.txt', '--exclude=v?de', '--ignore-case']],
  [['\\[x]', 'a.txt'], {}, []],
  [['[!a-c]*'], {}, []],
];

for (const [names, options, flags] of selections) {
  test(`the members that ${JSON.stringify([...names, ...flags])} choose`, async () => {
    const folder = scratch();
    fs.writeFileSync(path.join(folder, 'g.grp'), chosen_from);
    const listed = run_sheaf(folder, ['-t', ...flags, 'g.grp', ...names]);
    const a = await sheaf.openArchive(new Uint8Array(chosen_from));
    const chosen = a.select(names, options);
    assert.equal(chosen.map((m) => `${m.name}\n`).join(''), listed.output);
    assert.equal(chosen.unchosen.length > 0, listed.status !== 0);
    for (const m of a.members) {
      const by_pattern = names.length === 1 && !options.excludes
        ? a.matches(names[0], m.name, options) : null;
      if (by_pattern !== null) {
        assert.equal(by_pattern, chosen.includes(m), m.name);
      }
    }
  });
}

// Arguments that are not what a call takes: the module's errors, never a TypeError from inside.
// code: the error's (null: the call takes the argument for its default).
const wrong_arguments = [
  ['read, a range of null', (a) => a.read(0, null), null],
  ['read, a range that is a number', (a) => a.read(0, 5), 'SHEAF_EINVAL'],
  ['read, a start that is no number', (a) => a.read(0, { start: Symbol('s') }), 'SHEAF_EINVAL'],
  ['stream, a range of null', (a) => a.stream(0, null), null],
  ['select, a name rather than a list', (a) => a.select('a.txt'), 'SHEAF_EINVAL'],
  ['select, null', (a) => a.select(null), 'SHEAF_EINVAL'],
  ['select, options of null', (a) => a.select([], null), null],
  ['select, excludes that are no list', (a) => a.select([], { excludes: 'b.bin' }), 'SHEAF_EINVAL'],
  ['matches, options of null', (a) => a.matches('a*', 'a.txt', null), null],
  // Nothing listens on port 9: the options are taken, and the open fails as without a server.
  ['openArchive of a URL, options of null', () => sheaf.openArchive('http://127.0.0.1:9/g', null),
    'SHEAF_ESYSTEM'],
  ['checkArchive of a URL, options of null', () => sheaf.checkArchive('http://127.0.0.1:9/g', null),
    'SHEAF_ESYSTEM'],
];

for (const [row, call, code] of wrong_arguments) {
  test(`wrong arguments: ${row}`, async () => {
    const a = await sheaf.openArchive(new Uint8Array(well_formed));
    let thrown = null;
    try {
      await call(a);
    } catch (e) {
      thrown = e;
    }
    assert.ok(code === null ? thrown === null : thrown instanceof Error && thrown.code === code,
      `${row}: ${thrown?.stack}`);
    await a.close();
  });
}

test('a detached buffer as a source reads as an empty one', async (t) => {
  if (typeof structuredClone !== 'function') {
    t.skip('this JavaScript has no structuredClone to detach a buffer');
    return;
  }
  const b = new Uint8Array(well_formed).buffer;
  structuredClone(b, { transfer: [b] });
  await assert.rejects(sheaf.openArchive(b),
    (e) => e instanceof Error && e.code === 'SHEAF_ETRUNCATED');
});

// A Blob that counts the slices read of it and makes its bytes when asked: the directory
// given, then each byte past it the number of its MiB, so that a member larger than any piece
// costs no memory until it is read.
class counted_blob extends Blob {
  constructor(directory, total) {
    super([]);
    this.directory = directory;
    this.total = total;
    this.slices = [];
  }

  get size() {
    return this.total;
  }

  slice(start, end) {
    this.slices.push([start, end]);
    const bytes = new Uint8Array(end - start);
    for (let at = start; at < end;) {
      const upto = Math.min(end, ((at >> 20) + 1) << 20);
      bytes.fill((at >> 20) & 0xff, at - start, upto - start);
      at = upto;
    }
    bytes.set(this.directory.subarray(start, Math.min(end, this.directory.length)));
    return new Blob([bytes]);
  }
}

// The bytes counted_blob holds from start to end, past the directory.
function mib_pattern(start, end) {
  return new counted_blob(Buffer.alloc(0), end).slice(start, end).arrayBuffer();
}

// A member is read from a Blob where the library says it lies, in one slice up to 256 MiB and
// in pieces of at most that beyond, never through the library's memory.
const big = 256 << 20;
const far = 200 << 10; // a first member that puts the next past the block read at the open
const slice_rows = [
  // name, member sizes, the file's size past the directory (null: all of them), the member
  // read, the range, the slices expected (from the member's offset), the bytes read.
  ['a member held with the directory', [5, 7], null, 1, {}, [], 7],
  ['a small member', [far, 7], null, 1, {}, [[0, 7]], 7],
  ['a part of one', [far, 1 << 20], null, 1, { start: 3, end: 900 }, [[3, 900]], 897],
  ['one cut by the end of the file', [far, 100], far + 45, 1, {}, [[0, 45]], 45],
  ['one of 256 MiB', [big], null, 0, {}, [[0, big]], big],
  ['one of 256 MiB and a byte', [1, big + 1], null, 1, {}, [[0, big], [big, big + 1]], big + 1],
];
for (const [name, sizes, data_size, k, range, slices, length] of slice_rows) {
  test(`reading ${name} from a Blob takes the slices ${JSON.stringify(slices)}`, async () => {
    const directory = raw_archive(sizes.length + 1, [
      ...sizes.map((_, j) => [`m${j}`, 0]), [sentinel, 0]]);
    let offset = directory.length;
    for (let j = 0; j <= sizes.length; ++j) {
      directory.writeUInt32LE(offset, 2 + 22 * j + 14);
      offset += sizes[j] ?? 0;
    }
    const blob = new counted_blob(directory, directory.length + (data_size ?? offset - directory.length));
    const a = await sheaf.openArchive(blob);
    const m = a.members[k];
    const memory = await sheaf.memoryBytes();
    blob.slices = [];
    const bytes = await a.read(m, range);
    assert.deepEqual(blob.slices, slices.map(([s, e]) => [m.offset + s, m.offset + e]));
    const from = m.offset + (range.start ?? 0);
    assert.equal(bytes.length, length);
    assert.ok(Buffer.from(bytes).equals(Buffer.from(await mib_pattern(from, from + bytes.length))));
    assert.equal(await sheaf.memoryBytes(), memory);
    await a.close();
  });
}

// What a read gives is the caller's: the source's bytes, or the block held for the directory,
// are not changed by changing it.
test('a member read is a copy, whatever the source', async () => {
  const bytes = new Uint8Array(well_formed);
  for (const source of [bytes, new Blob([well_formed]), bytes.buffer]) {
    const a = await sheaf.openArchive(source);
    const first = await a.read(a.members[2]);
    first.fill(0);
    assert.deepEqual(Buffer.from(await a.read(a.members[2])), Buffer.from('0123456789'));
    for await (const chunk of a.stream(a.members[2])) {
      chunk.fill(0);
    }
    assert.deepEqual(Buffer.from(await a.read(a.members[2])), Buffer.from('0123456789'));
    await a.close();
  }
  assert.ok(Buffer.from(bytes).equals(well_formed));
});
