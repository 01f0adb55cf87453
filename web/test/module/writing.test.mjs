// The module's writer makes, byte for byte, what sheaf -c, -u and -d make of the same members
// in the same order, and refuses what the packer refuses, for the same reason.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { archive_bytes, bytes_of, latin1, run_sheaf, scratch, sheaf } from './harness.mjs';

async function bytes_of_blob(blob) {
  assert.ok(blob instanceof Blob);
  return Buffer.from(await blob.arrayBuffer());
}

// Writes each member as a file named by its bytes and packs them with sheaf -c, named in a list
// (-T) so that names of code page 1252 reach it as bytes.
function packed_by_sheaf(folder, members) {
  fs.mkdirSync(path.join(folder, 'files'), { recursive: true });
  const list = [];
  for (const [name, contents] of members) {
    const name_bytes = bytes_of(name);
    fs.writeFileSync(Buffer.concat([Buffer.from(path.join(folder, 'files') + '/'), name_bytes]),
      bytes_of(contents));
    list.push(Buffer.concat([Buffer.from('files/'), name_bytes, Buffer.from('\n')]));
  }
  fs.writeFileSync(path.join(folder, 'list'), Buffer.concat(list));
  const r = run_sheaf(folder, ['-c', 'made.grp', '-T', 'list']);
  assert.equal(r.status, 0, r.errors);
  return fs.readFileSync(path.join(folder, 'made.grp'));
}

// Each kind of bytes the writer takes.
const kinds = [
  ['a Uint8Array', (b) => new Uint8Array(b)],
  ['a Blob', (b) => new Blob([b])],
  ['an ArrayBuffer', (b) => new Uint8Array(b).slice().buffer],
];

const new_rows = [
  ['one member', [['a.txt', 'hello']]],
  ['members of every size, an empty one among them', [['a.txt', 'hello'], ['vide', ''],
    ['b.bin', 'x'.repeat(70000)], ['c', '\x00\x01\x02']]],
  ['names of code page 1252', [[Buffer.from([0xe9, 0x74, 0xe9]), 'ete'], [Buffer.from([0x80]), 'euro']]],
  ['no member', []],
];

for (const [row, members] of new_rows) {
  for (const [kind, make] of kinds) {
    test(`a new archive of ${row}, from ${kind}`, async () => {
      const w = await sheaf.newArchive();
      for (const [name, contents] of members) {
        w.add(sheaf.decodeName(bytes_of(name)), make(bytes_of(contents)));
      }
      assert.deepEqual(w.names, members.map(([n]) => sheaf.decodeName(bytes_of(n))));
      const made = await bytes_of_blob(await w.finish());
      if (members.length === 0) {
        // sheaf -c refuses to pack nothing; the library's writer makes the empty archive.
        assert.deepEqual(made, archive_bytes([]));
        return;
      }
      assert.deepEqual(made, packed_by_sheaf(scratch(), members));
    });
  }
}

// Names the packer refuses: the refusal thrown names the name and gives the reason sheaf -c
// prints for a file of that name.
const refused_names = [
  ['thirteen.bytes', 'SHEAF_ENAME'],
  ['!SENTINEL!', 'SHEAF_ENAME'],
  ['a b', 'SHEAF_ENAME'],
  ['tab\tname', 'SHEAF_ENAME'],
  ['ctl\x01', 'SHEAF_ENAME'],
  ['.', 'SHEAF_ENAME'],
  ['..', 'SHEAF_ENAME'],
  ['con.txt', 'SHEAF_ENAME'],
  ['a:b', 'SHEAF_ENAME'],
];

for (const [name, code] of refused_names) {
  test(`the name ${JSON.stringify(name)} is refused as sheaf -c refuses it`, async () => {
    const folder = scratch();
    const w = await sheaf.newArchive();
    let thrown;
    assert.throws(() => w.add(name, new Uint8Array(1)), (e) => (thrown = e) && e.code === code);
    assert.equal(thrown.memberName, name);
    assert.ok(thrown.message.includes(name) && thrown.message.includes(thrown.refusal));
    // "." and ".." are folders, not files to pack: the library's reason is that of the name.
    if (name !== '.' && name !== '..') {
      fs.writeFileSync(path.join(folder, name), 'x');
      const r = run_sheaf(folder, ['-c', 'g.grp', name]);
      assert.equal(r.status, 1);
      assert.equal(r.errors, `Nom de membre refuse pour le fichier ${name} : ${thrown.refusal} !!!\n`);
    } else {
      assert.equal(thrown.refusal, sheaf_reason_of(name));
    }
    // Nothing of the refused call is kept.
    w.add('ok', new Uint8Array([7]));
    assert.deepEqual(await bytes_of_blob(await w.finish()), archive_bytes([['ok', '\x07']]));
  });
}

function sheaf_reason_of(name) {
  return name === '.' || name === '..' ? 'nom de dossier' : null;
}

test('names refused before the library sees them', async () => {
  const w = await sheaf.newArchive();
  // No form in code page 1252: the library's own words for it.
  assert.throws(() => w.add('a\u0100', new Uint8Array(1)), (e) => e.code === 'SHEAF_ENAME' &&
    e.refusal === 'pas de forme exacte dans la page de code des archives' &&
    e.memberName === 'a\u0100');
  // 0x00 would end the name early: refused as the blank it is read as.
  assert.throws(() => w.add('a\0b', new Uint8Array(1)), (e) => e.code === 'SHEAF_ENAME' &&
    e.refusal === 'octet nul ou blanc');
  assert.throws(() => w.add('', new Uint8Array(1)), (e) => e.refusal === 'nom vide');
  assert.throws(() => w.add(42, new Uint8Array(1)), (e) => e.code === 'SHEAF_EINVAL');
  assert.throws(() => w.add('a', 'text'), (e) => e.code === 'SHEAF_EINVAL');
  assert.deepEqual(w.names, []);
});

test('a name twice, or twice but for case, is refused as sheaf -c refuses it', async () => {
  const w = await sheaf.newArchive();
  w.add('a.txt', new Uint8Array(1));
  for (const again of ['a.txt', 'A.TXT']) {
    assert.throws(() => w.add(again, new Uint8Array(2)), (e) => e.code === 'SHEAF_EEXIST' &&
      e.memberName === again);
  }
  const folder = scratch();
  fs.writeFileSync(path.join(folder, 'a.txt'), 'x');
  fs.writeFileSync(path.join(folder, 'A.TXT'), 'y');
  assert.equal(run_sheaf(folder, ['-c', 'g.grp', 'a.txt', 'A.TXT']).errors,
    'Nom de membre en double : A.TXT (fichiers a.txt et A.TXT) !!!\n');
});

test('the limits: 65,534 members, and data ending past byte 2^32 - 1', async () => {
  const w = await sheaf.newArchive();
  const empty = new Uint8Array(0);
  for (let i = 0; i < 65534; ++i) {
    w.add(`m${i}`, empty);
  }
  assert.throws(() => w.add('one.more', empty),
    (e) => e.code === 'SHEAF_ETOOBIG' && e.limit === 1 && e.memberName === 'one.more');
  const made = await bytes_of_blob(await w.finish());
  assert.equal(made.length, 2 + 22 * 65535);
  const a = await sheaf.openArchive(new Uint8Array(made));
  assert.equal(a.members.length, 65534);
  assert.equal(a.members[65533].name, 'm65533');

  // A Blob whose size alone passes the limit (its bytes are never read).
  class huge extends Blob {
    constructor(size) {
      super([]);
      this.claimed = size;
    }

    get size() {
      return this.claimed;
    }
  }
  const v = await sheaf.newArchive();
  for (const size of [2 ** 32 - 46, 2 ** 32, 2 ** 40]) {
    assert.throws(() => v.add('big', new huge(size)),
      (e) => e.code === 'SHEAF_ETOOBIG' && e.limit === 2);
  }
  v.add('fits', new huge(2 ** 32 - 1 - 46));
  v.discard();
  assert.throws(() => v.add('after', empty), (e) => e.code === 'SHEAF_EINVAL');
});

// Changes of an archive, each as the built sheaf makes it: steps of ['u', name, contents] (a
// file added by sheaf -u), ['d', name] (sheaf -d) and ['r', old, new] (sheaf -d old, then
// sheaf -u new with old's bytes).
const start = [['a.txt', 'hello'], ['vide', ''], ['b.bin', '0123456789']];
const edit_rows = [
  ['a member replaced where it stands', [['u', 'vide', 'now full']]],
  ['a member added at the end', [['u', 'c.dat', 'new']]],
  ['a member removed', [['d', 'a.txt']]],
  ['every member removed', [['d', 'a.txt'], ['d', 'vide'], ['d', 'b.bin']]],
  ['a member renamed', [['r', 'a.txt', 'z.txt']]],
  ['a member renamed as one that is there', [['r', 'a.txt', 'b.bin']]],
  ['removed, then added again', [['d', 'b.bin'], ['u', 'b.bin', 'back']]],
  ['added, then renamed', [['u', 'new', 'xyz'], ['r', 'new', 'newer']]],
  ['a member replaced by a name equal but for case', [['u', 'VIDE', 'case']]],
  ['a member renamed as one that is there but for case', [['r', 'a.txt', 'B.BIN']]],
];

function edited_by_sheaf(folder, steps) {
  fs.writeFileSync(path.join(folder, 'g.grp'), archive_bytes(start));
  const contents = new Map(start);
  for (const [op, name, more] of steps) {
    const files = path.join(folder, 'f');
    fs.rmSync(files, { recursive: true, force: true });
    fs.mkdirSync(files);
    let r;
    if (op === 'u') {
      fs.writeFileSync(path.join(files, name), more);
      contents.set(name, more);
      r = run_sheaf(folder, ['-u', 'g.grp', `f/${name}`]);
    } else if (op === 'd') {
      r = run_sheaf(folder, ['-d', 'g.grp', name]);
    } else {
      r = run_sheaf(folder, ['-d', 'g.grp', name]);
      assert.equal(r.status, 0, r.errors);
      fs.writeFileSync(path.join(files, more), contents.get(name));
      contents.set(more, contents.get(name));
      r = run_sheaf(folder, ['-u', 'g.grp', `f/${more}`]);
    }
    assert.equal(r.status, 0, r.errors);
  }
  return fs.readFileSync(path.join(folder, 'g.grp'));
}

for (const [row, steps] of edit_rows) {
  test(`an edit: ${row}`, async () => {
    const folder = scratch();
    const a = await sheaf.openArchive(new Uint8Array(archive_bytes(start)));
    const w = await a.edit();
    for (const [op, name, more] of steps) {
      if (op === 'u') {
        w.add(name, new Blob([more]));
      } else if (op === 'd') {
        w.remove(name);
      } else {
        w.rename(name, more);
      }
    }
    // The archive read stays as it was; closed, the change goes on.
    assert.equal(latin1(await a.read(a.members[0])), 'hello');
    await a.close();
    const made = await bytes_of_blob(await w.finish());
    assert.deepEqual(made, edited_by_sheaf(folder, steps));
  });
}

test('refused changes of an archive change nothing', async () => {
  const a = await sheaf.openArchive(new Uint8Array(archive_bytes(start)));
  const w = await a.edit();
  assert.throws(() => w.remove('absent'), (e) => e.code === 'SHEAF_ENOTFOUND' && e.memberName === 'absent');
  assert.throws(() => w.rename('absent', 'x'), (e) => e.code === 'SHEAF_ENOTFOUND');
  assert.throws(() => w.rename('a.txt', 'bad name'), (e) => e.code === 'SHEAF_ENAME');
  w.add('new', new Uint8Array(1));
  assert.throws(() => w.rename('a.txt', 'NEW'), (e) => e.code === 'SHEAF_EEXIST');
  assert.throws(() => w.add('New', new Uint8Array(1)), (e) => e.code === 'SHEAF_EEXIST');
  w.remove('new');
  assert.deepEqual(w.names, ['a.txt', 'vide', 'b.bin']);
  assert.deepEqual(await bytes_of_blob(await w.finish()), archive_bytes(start));
  await assert.rejects(w.finish(), (e) => e.code === 'SHEAF_EINVAL');
});

test('an archive with errors is not changed, as sheaf -u refuses it', async () => {
  const damaged = archive_bytes([['a', '1'], ['a', '2']]);
  const folder = scratch();
  fs.writeFileSync(path.join(folder, 'g.grp'), damaged);
  fs.writeFileSync(path.join(folder, 'b'), 'x');
  assert.equal(run_sheaf(folder, ['-u', 'g.grp', 'b']).status, 1);
  const a = await sheaf.openArchive(new Uint8Array(damaged));
  await assert.rejects(a.edit(), (e) => e.code === 'SHEAF_EDAMAGED');
});

test('a file added that changes before finish() fails it with the module\'s error', async (t) => {
  if (!fs.openAsBlob) {
    t.skip('this Node has no fs.openAsBlob, to make a Blob of a file');
    return;
  }
  const file = path.join(scratch(), 'gone.txt');
  fs.writeFileSync(file, 'abcdef');
  const w = await sheaf.newArchive();
  w.add('gone.txt', await fs.openAsBlob(file));
  fs.writeFileSync(file, 'changed since');
  await assert.rejects(w.finish(), (e) => e.code === 'SHEAF_ESYSTEM' && e.memberName === 'gone.txt');
});

// Bytes of the caller's that change between add() and finish(): a buffer handed to a worker
// (detached), or one resized. The archive would hold other bytes than those added, or bytes of
// the library's own memory past them; finish() refuses, naming the member.
function detached(buffer) {
  structuredClone(buffer, { transfer: [buffer] });
}
const can_detach = typeof structuredClone === 'function';
const can_resize = 'resizable' in ArrayBuffer.prototype;
const changed_rows = [
  ['a Uint8Array whose buffer is detached', can_detach, () => {
    const b = new ArrayBuffer(70000);
    return [new Uint8Array(b).fill(65), () => detached(b)];
  }],
  ['an ArrayBuffer detached', can_detach, () => {
    const b = new ArrayBuffer(16);
    return [b, () => detached(b)];
  }],
  ['an ArrayBuffer that grows', can_resize, () => {
    const b = new ArrayBuffer(4, { maxByteLength: 64 });
    return [b, () => b.resize(10)];
  }],
  ['a Uint8Array whose buffer shrinks', can_resize, () => {
    const b = new ArrayBuffer(64, { maxByteLength: 64 });
    return [new Uint8Array(b), () => b.resize(8)];
  }],
];

for (const [row, can, make] of changed_rows) {
  test(`bytes added that change before finish(): ${row}`, async (t) => {
    if (!can) {
      t.skip('this JavaScript cannot change a buffer so (structuredClone, resizable buffers)');
      return;
    }
    const [bytes, change] = make();
    const w = await sheaf.newArchive();
    w.add('kept', new Uint8Array([1]));
    w.add('changed', bytes);
    change();
    await assert.rejects(w.finish(),
      (e) => e instanceof Error && e.code === 'SHEAF_ESYSTEM' && e.memberName === 'changed');
  });
}

// A writer finished or discarded is gone: each of its calls says so (its library writer is
// freed, and its names would be read from freed memory).
const ended_by = [
  ['finish()', (w) => w.finish()],
  ['discard()', (w) => w.discard()],
];
const after_end = [
  ['names', (w) => w.names],
  ['add', (w) => w.add('b', new Uint8Array(1))],
  ['remove', (w) => w.remove('a')],
  ['rename', (w) => w.rename('a', 'c')],
  ['finish', (w) => w.finish()],
];
for (const [ended, end] of ended_by) {
  test(`a writer after ${ended}`, async () => {
    for (const [call, make] of after_end) {
      const w = await sheaf.newArchive();
      w.add('a', new Uint8Array(1));
      await end(w);
      await assert.rejects(async () => make(w), (e) => e.code === 'SHEAF_EINVAL', call);
      // Discarding again does nothing.
      w.discard();
    }
  });
}

// A refusal's message: the name and the reason, or the reason alone where the name is empty,
// as a page prints it after the name of the file it refused.
const refusal_messages = [
  ['', 'nom vide'],
  ['!SENTINEL!', '!SENTINEL!: nom de la sentinelle'],
  ['abcdefghijklm', 'abcdefghijklm: plus de 12 octets'],
];
for (const [name, message] of refusal_messages) {
  test(`the refusal of the name ${JSON.stringify(name)} says ${JSON.stringify(message)}`, async () => {
    const w = await sheaf.newArchive();
    assert.throws(() => w.add(name, new Uint8Array(1)),
      (e) => e.code === 'SHEAF_ENAME' && e.message === message && e.memberName === name);
    w.discard();
  });
}
