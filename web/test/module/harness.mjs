// What the module's tests share: the module under test, the built sheaf to compare it with,
// group files built byte by byte (as tests/groupbuilder.h builds them), and a scratch folder.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// run.sh says where the built module and the built programs are, or skips the tests.
export const web_folder = process.env.SHEAF_WEB;
export const tools_folder = process.env.SHEAF_TOOLS;
if (!web_folder || !tools_folder) {
  throw new Error('SHEAF_WEB and SHEAF_TOOLS name the built module and programs (web/test/run.sh)');
}
export const sheaf = await import(path.join(web_folder, 'sheaf.mjs'));

// A fresh folder, removed when the process ends.
const scratch_folders = [];
process.on('exit', () => {
  for (const folder of scratch_folders) {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
export function scratch() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'sheaf-web-'));
  scratch_folders.push(folder);
  return folder;
}

// Runs the built sheaf in folder: its whole output and errors (bytes read as Latin-1, as names
// are bytes) and its status.
export function run_sheaf(folder, args, options = {}) {
  const r = spawnSync(path.join(tools_folder, 'sheaf'), args, {
    cwd: folder,
    encoding: options.binary ? 'buffer' : 'latin1',
    maxBuffer: 1 << 30,
  });
  return { output: r.stdout, errors: options.binary ? r.stderr.toString('latin1') : r.stderr,
    status: r.status };
}

export function latin1(bytes) {
  return Buffer.from(bytes).toString('latin1');
}

export function bytes_of(text) {
  return typeof text === 'string' ? Buffer.from(text, 'latin1') : Buffer.from(text);
}

export function little_endian_16(v) {
  return Buffer.from([v & 0xff, (v >> 8) & 0xff]);
}

export function little_endian_32(v) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v >>> 0);
  return b;
}

// One 22-byte entry: the name padded to 13 bytes, an ignored byte, the offset, four ignored
// bytes; a name of 13 bytes or more written whole, running over the fields.
export function entry_record(name, offset, padding = 0) {
  let n = bytes_of(name);
  if (n.length < 13) {
    n = Buffer.concat([n, Buffer.alloc(13 - n.length, padding)]);
  }
  return Buffer.concat([n, Buffer.from([0]), little_endian_32(offset), Buffer.alloc(4)]);
}

export const sentinel = '!SENTINEL!';

// A well-formed group file of the members ([name, contents]), in order.
export function archive_bytes(members) {
  const count = members.length + 1;
  const parts = [little_endian_16(count)];
  let offset = 2 + 22 * count;
  for (const [name, contents] of members) {
    parts.push(entry_record(name, offset));
    offset += bytes_of(contents).length;
  }
  parts.push(entry_record(sentinel, offset));
  for (const [, contents] of members) {
    parts.push(bytes_of(contents));
  }
  return Buffer.concat(parts);
}

// A directory of the entries given ([name, offset]) and bytes after it.
export function raw_archive(count, entries, data = '') {
  return Buffer.concat([little_endian_16(count), ...entries.map(([n, o]) => entry_record(n, o)),
    bytes_of(data)]);
}

// The lines sheaf --check -v prints for the findings, its summary left out.
export function check_lines(findings) {
  return findings.map((f) => {
    const kind = f.error ? 'Erreur' : 'Remarque';
    const where = f.entry === null ? ''
      : f.name === null ? `, entree ${f.entry + 1}`
        : `, entree ${f.entry + 1} "${latin1(f.nameBytes)}"`;
    return `${kind}${where} a l'octet ${f.byte} : ${f.text}\n`;
  }).join('');
}

// The listing sheaf -tv prints for the members.
export function listing(members) {
  return members.map((m) => `${String(m.size).padStart(10)}  ` +
    `${m.offset.toString(16).toUpperCase().padStart(8, '0')}  ${latin1(m.nameBytes)}\n`).join('');
}
