// The page in a real headless Chromium, against the built sheaf: what it lists, checks, shows,
// downloads and writes must be what the tools give for the same archive.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {copyFileSync, readFileSync, rmSync, statfsSync, truncateSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {
    archive_bytes,
    binary_bytes,
    checked,
    downloaded,
    entry_record,
    extracted,
    launch,
    listed,
    missing,
    open_page,
    page_folder,
    pick,
    plain_members,
    run_sheaf,
    scratch,
    serve,
    settled,
    table,
    text_contents,
    write_in,
} from './page-fixtures.mjs';

const skip = missing();

// The rows that write large files to disk (a download, the archive sheaf -c packs beside it)
// skip, saying so, where the disk lacks the room: a full disk cancels a download.
function room_for(bytes) {
    const disk = statfsSync(tmpdir());
    const free = disk.bavail * disk.bsize;
    return free >= bytes ? false
                         : `${Math.floor(free / 2 ** 20)} MiB free on the disk of ${tmpdir()}, ${
                               Math.ceil(bytes / 2 ** 20)} needed`;
}
if (skip) {
    console.log(`# page tests skipped: ${skip}`);
}

// The archives the page opens, each also written to a file for sheaf to read.
function fixtures() {
    const plain = archive_bytes(plain_members);
    const cut = plain.subarray(0, plain.length - 1500);
    // Names that are markup, quotes and a byte above ASCII; two members whose data overlap and a
    // member past the end make findings.
    const hostile_names = [ '<b>gras</b>', '<img src=x>', '"&amp;\'', 'caf\u00e9.txt', '<script>' ];
    const hostile =
        archive_bytes(hostile_names.map((name, k) => ({name, contents : binary_bytes(10 + k)})));
    const overlapping = Buffer.concat([
        (() => {
            const count = Buffer.alloc(2);
            count.writeUInt16LE(4);
            return count;
        })(),
        entry_record('UN.BIN', 90), entry_record('DEUX.BIN', 80), entry_record('TROIS.BIN', 100),
        entry_record('!SENTINEL!', 130), binary_bytes(40)
    ]);
    const short_directory = Buffer.concat([ Buffer.from([ 100, 0 ]), entry_record('A.TXT', 2202) ]);
    const letters =
        Buffer.concat([ Buffer.from([ 40, 0 ]), Buffer.from('abcdefgh ijklmnop '.repeat(60)) ]);
    // Names that a download cannot take whole: a folder, a name of dots.
    const slash =
        archive_bytes([ {name : 'DOS/X.TXT', contents : 'abc'}, {name : '..', contents : 'de'} ]);
    // Names that sheaf -x refuses on Windows alone, or on both systems, beside a fit one; and a
    // member cut inside it.
    const names = archive_bytes([
        {name : '..\\..\\x', contents : 'a'}, {name : 'C:x.txt', contents : 'b'},
        {name : '\\\\srv\\x', contents : 'c'}, {name : 'CON', contents : 'd'},
        {name : 'nul.txt', contents : 'e'}, {name : '../up', contents : 'f'},
        {name : 'dos\\y.txt', contents : 'i'}, {name : 'ok.txt', contents : 'g'},
        {name : 'cut.txt', contents : 'h'.repeat(100)}
    ]);
    // A (90 to 94) and C (92 to 102) overlap; B's size wraps.
    const overlaps = Buffer.concat([
        Buffer.from([ 4, 0 ]), entry_record('A', 90), entry_record('B', 94), entry_record('C', 92),
        entry_record('!SENTINEL!', 102), Buffer.from('0123456789ab')
    ]);
    return {
        'overlaps.grp' : overlaps,
        'names.grp' : names.subarray(0, names.length - 50),
        'slash.grp' : slash,
        'plain.grp' : plain,
        'cut.grp' : cut,
        'hostile.grp' : hostile,
        'overlap.grp' : overlapping,
        'short.grp' : short_directory,
        'letters.grp' : letters
    };
}

describe('the page', {skip : skip ?? false}, () => {
    let browser;
    let server;
    let folder;
    let archives;
    const path_of = (name) => join(folder, name);

    before(async () => {
        browser = await launch();
        folder = scratch();
        archives = fixtures();
        for (const [name, bytes] of Object.entries(archives))
            write_in(folder, name, bytes);
        const big = archive_bytes([
            {name : 'GRAND.BIN', contents : binary_bytes(1 << 20)},
            {name : 'PETIT.TXT', contents : 'x'}
        ]);
        write_in(folder, 'wide.grp', big);
        archives['wide.grp'] = big;
        server = await serve({
            ...archives,
            'big.grp' : big,
            'slow.grp' : big,
            'late.grp' : big,
            'wide.grp' : big,
            'edited.grp' : big,
            'ordered.grp' : big,
            'norange.grp' : big,
            'zipped.grp' : big
        });
    });
    after(async () => {
        await browser?.close();
        await server?.close();
    });

    async function opened(name, options) {
        const session = await open_page(browser, `${server.origin}/`, options);
        await pick(session.page, name, archives[name]);
        return session;
    }

    // One row an archive: the table and totals as sheaf -tv, a cut member as sheaf -tv says it,
    // an archive that does not open with sheaf's line.
    for (const name of ['plain.grp', 'cut.grp', 'hostile.grp', 'overlap.grp', 'short.grp',
                        'letters.grp', 'names.grp']) {
        test(`lists ${name} as sheaf -tv does`, async () => {
            const {context, page, failures} = await opened(name);
            const tool = listed(path_of(name));
            const status = await page.textContent('#status');
            if (tool.rows.length === 0 && tool.status !== 0) {
                assert.deepEqual([ status ], tool.errors);
                assert.equal(await page.isVisible('#archive'), false);
            } else {
                const rows = await table(page);
                assert.deepEqual(rows.map(({name, size, offset}) => ({name, size, offset})),
                                 tool.rows);
                // The totals line counts its bytes modulo 2^32, as sheaf prints them.
                const size = tool.rows.reduce((sum, row) => sum + Number(row.size), 0) % 2 ** 32;
                assert.equal(await page.textContent('#totals'),
                             `Total:${tool.rows.length} fichiers \t${size} octets`);
                const cut =
                    tool.errors.map((line) => /^Fichier (.*) tronque : (.*) !!!$/.exec(line))
                        .filter(Boolean)
                        .map((m) => ({name : m[1], state : `tronque : ${m[2]}`}));
                // A wrapped size, which the file cannot hold either, says so instead.
                assert.deepEqual(
                    rows.filter((r) =>
                                    r.state.startsWith('tronque') || r.state === 'taille repliee')
                        .map(({name, state}) => ({name, state})),
                    cut.map(({name, state}) => ({
                                name,
                                state : rows.find((r) => r.name === name).state === 'taille repliee'
                                            ? 'taille repliee'
                                            : state
                            })));
                // Markup in a name stays text.
                assert.equal(
                    await page.$$eval('#members tbody b, #members tbody img, #members tbody script',
                                      (e) => e.length),
                    0);
            }
            // The findings as sheaf --check -v gives them, errors first, for an archive that
            // does not open too.
            assert.deepEqual(
                await page.$$eval('#findings li', (items) => items.map((i) => i.textContent)),
                checked(path_of(name)));
            assert.deepEqual(failures, []);
            await context.close();
        });
    }

    test('previews text in code page 1252, images, and other bytes in hexadecimal', async () => {
        const {context, page} = await opened('plain.grp');
        const show = async (name) => {
            await page.click(`#members tbody td.name button:text-is("${name}")`);
            await page.waitForFunction(
                (n) => document.getElementById('preview-name').textContent === n &&
                       document.getElementById('preview-body').childElementCount > 0,
                name);
        };
        await show('LISEZMOI.TXT');
        assert.equal(await page.textContent('#preview-body pre.text'),
                     new TextDecoder('windows-1252').decode(text_contents));
        for (const image of ['IMAGE.PNG', 'IMAGE.BMP']) {
            await show(image);
            await page.waitForFunction(() => document.querySelector('#preview-body img')?.complete);
            const width = await page.$eval('#preview-body img', (img) => img.naturalWidth);
            assert.equal(width, image === 'IMAGE.PNG' ? 2 : 1, image);
        }
        await show('DONNEES.BIN');
        const hex = (await page.textContent('#preview-body pre.hex')).split('\n');
        assert.equal(hex.length, 64);
        assert.equal(hex[1],
                     '00000010  73 7A 81 88 8F 96 9D A4 AB B2 B9 C0 C7 CE D5 DC  sz..............');
        await context.close();
    });

    // The preview sits beside the table, in view, its row marked; it says what it shows of a
    // member larger than what it shows.
    test('the preview is beside the table, its row marked, and says what it shows', async () => {
        const {context, page, failures} =
            await opened('wide.grp', {viewport : {width : 1280, height : 800}});
        await page.click('#members tbody td.name button:text-is("GRAND.BIN")');
        await page.waitForSelector('#preview-body pre.hex');
        const box = async (selector) => page.$eval(selector, (e) => {
            const r = e.getBoundingClientRect();
            return {left : r.left, right : r.right, top : r.top};
        });
        const table = await box('.table-box');
        const preview = await box('#preview');
        assert.ok(preview.left >= table.right && preview.top < 800,
                  JSON.stringify({table, preview}));
        assert.deepEqual(await page.$$eval('#members tr[aria-current=true]',
                                           (rows) => rows.map((r) => r.cells[1].textContent)),
                         [ 'GRAND.BIN' ]);
        assert.equal(await page.textContent('#preview-state'),
                     `Apercu des 1024 premiers octets sur ${1 << 20}.`);
        await page.click('#preview-close');
        assert.equal(await page.isVisible('#preview'), false);
        assert.equal(await page.$$eval('#members tr[aria-current]', (rows) => rows.length), 0);
        assert.deepEqual(failures, []);
        await context.close();
    });

    // One row a member: its archive, its name, the name its download gets.
    for (const [archive, name, saved] of [
             [ 'plain.grp', 'DONNEES.BIN', 'DONNEES.BIN' ],
             [ 'plain.grp', 'IMAGE.PNG', 'IMAGE.PNG' ], [ 'plain.grp', 'VIDE.TXT', 'VIDE.TXT' ],
             [ 'slash.grp', 'DOS/X.TXT', 'X.TXT' ], [ 'slash.grp', '..', 'membre' ]]) {
        test(`downloads ${name} of ${archive} as sheaf -xO writes it, as ${saved}`, async () => {
            const {context, page} = await opened(archive);
            await page.click(`#members tbody td.name button:text-is("${name}")`);
            await page.waitForFunction(
                (n) => document.getElementById('preview-name').textContent === n &&
                       !document.getElementById('preview-download').hidden,
                name);
            const file = await downloaded(page, () => page.click('#preview-download'));
            assert.equal(file.name, saved);
            assert.deepEqual(file.bytes, extracted(path_of(archive), name));
            await context.close();
        });
    }

    test('zips the chosen members, and all of them', async () => {
        const {context, page} = await opened('plain.grp');
        const chosen = [ 'LISEZMOI.TXT', 'DONNEES.BIN' ];
        for (const name of chosen)
            await page.check(`input[aria-label="Choisir ${name}"]`);
        const unzip = (bytes) => {
            const path = write_in(folder, 'got.zip', bytes);
            const run = spawnSync('python3',
                                  [
                                      '-c', `import zipfile, sys, json
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([[i.filename, i.compress_type, z.read(i).hex()] for i in z.infolist()]))`,
                                      path
                                  ],
                                  {encoding : 'utf8'});
            assert.equal(run.status, 0, run.stderr);
            return JSON.parse(run.stdout);
        };
        const expected = (names) =>
            names.map((n) => [n, 0, extracted(path_of('plain.grp'), n).toString('hex')]);
        const some = await downloaded(page, () => page.click('#zip-chosen'));
        assert.equal(some.name, 'plain.zip');
        assert.deepEqual(unzip(some.bytes), expected(chosen));
        const every = await downloaded(page, () => page.click('#zip-all'));
        assert.deepEqual(unzip(every.bytes), expected(plain_members.map((m) => m.name)));
        await context.close();
    });

    // The state column: a wrapped size before the bytes the file holds, what sheaf -x refuses
    // on either system in the check's words, an overlap, a cut member, a whole one.
    test('the state column says what sheaf -x does of each member, here or on Windows',
         async () => {
             const states = {};
             for (const name of ['overlap.grp', 'overlaps.grp', 'names.grp']) {
                 const {context, page} = await opened(name);
                 states[name] = Object.fromEntries(
                     (await table(page)).map(({name : member, state}) => [member, state]));
                 await context.close();
             }
             const anywhere = 'refuse : nom refuse a l\'extraction sous Linux ou Windows';
             assert.deepEqual(states, {
                 'overlap.grp' :
                     {'UN.BIN' : 'taille repliee', 'DEUX.BIN' : 'entier', 'TROIS.BIN' : 'entier'},
                 'overlaps.grp' : {
                     'A' : 'refuse : chevauche un autre membre',
                     'B' : 'taille repliee',
                     'C' : 'refuse : chevauche un autre membre'
                 },
                 'names.grp' : {
                     '..\\..\\x' : anywhere,
                     'C:x.txt' : anywhere,
                     '\\\\srv\\x' : anywhere,
                     'CON' : anywhere,
                     'nul.txt' : anywhere,
                     '../up' : anywhere,
                     'dos\\y.txt' : anywhere,
                     'ok.txt' : 'entier',
                     'cut.txt' : 'tronque : 50 octets sur 100'
                 }
             });
         });

    // A zip may be unpacked on either system: what sheaf -x refuses on one is left out, and
    // listed; a cut member goes in with the bytes there are, said as sheaf -x says it; each is
    // dated with the archive file's date, which a zip can hold.
    test('a zip leaves out and lists what sheaf -x refuses on either system, and says what is cut',
         async () => {
             const {context, page, failures} = await open_page(browser, `${server.origin}/`);
             await page.setInputFiles('#pick', {
                 name : 'names.grp',
                 mimeType : 'application/octet-stream',
                 buffer : archives['names.grp']
             });
             await settled(page);
             const zip = await downloaded(page, () => page.click('#zip-all'));
             const run = spawnSync('python3',
                                   [
                                       '-c', `import zipfile, sys, json
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([[i.filename, z.read(i).decode(), list(i.date_time)] for i in z.infolist()]))`,
                                       write_in(folder, 'names.zip', zip.bytes)
                                   ],
                                   {encoding : 'utf8'});
             assert.equal(run.status, 0, run.stderr);
             const entries = JSON.parse(run.stdout);
             assert.deepEqual(entries.map(([ name, text ]) => [name, text]),
                              [ [ 'ok.txt', 'g' ], [ 'cut.txt', 'h'.repeat(50) ] ]);
             // Dated as the file picked: its date, a second either side as a zip holds even
             // seconds.
             const picked =
                 await page.evaluate(() => document.getElementById('pick').files[0].lastModified);
             const [y, mo, d, h, mi, se] = entries[0][2];
             const got = new Date(y, mo - 1, d, h, mi, se).getTime();
             assert.ok(y >= 1980 && Math.abs(got - picked) <= 2000, `${entries[0][2]} ${picked}`);
             const notes =
                 await page.$$eval('#zip-notes li', (items) => items.map((i) => i.textContent));
             const anywhere = 'refuse : nom refuse a l\'extraction sous Linux ou Windows';
             const x = scratch();
             const tool = run_sheaf([ '-x', path_of('names.grp') ], x)
                              .errors.split('\n')
                              .filter((line) => line.includes(' tronque : '));
             assert.deepEqual(notes, [
                 ...['..\\..\\x', 'C:x.txt', '\\\\srv\\x', 'CON', 'nul.txt', '../up', 'dos\\y.txt']
                     .map((name) => `${name} laisse de cote : ${anywhere}`),
                 ...tool
             ]);
             assert.match(await page.textContent('#zip-status'),
                          /^2 membres dans names\.zip \(7 refuses laisses de cote\)$/);
             assert.deepEqual(failures, []);
             await context.close();
         });

    // A zip of 2.2 GiB: each member streamed in, and the zip out of the page as it is made, as
    // no Blob that large can be made. The members are zeros, in a file with holes.
    test('a zip of members of 2.2 GiB in all downloads whole', {skip : room_for(5 * 2 ** 30)},
         async (t) => {
             const work = scratch();
             t.after(() => rmSync(work, {recursive : true, force : true}));
             const size = 1100 * (1 << 20);
             const large = join(work, 'large.grp');
             writeFileSync(large, Buffer.concat([
                 Buffer.from([ 3, 0 ]), entry_record('UN.BIN', 68),
                 entry_record('DEUX.BIN', 68 + size), entry_record('!SENTINEL!', 68 + 2 * size)
             ]));
             truncateSync(large, 68 + 2 * size);
             const {context, page, failures} = await open_page(browser, `${server.origin}/`);
             await page.setInputFiles('#pick', large);
             await settled(page);
             const [download] =
                 await Promise.all([ page.waitForEvent('download'), page.click('#zip-all') ]);
             assert.equal(download.suggestedFilename(), 'large.zip');
             const run = spawnSync('python3',
                                   [
                                       '-c', `import zipfile, sys, json
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([z.testzip(), [[i.filename, i.file_size] for i in z.infolist()]]))`,
                                       await download.path()
                                   ],
                                   {encoding : 'utf8'});
             assert.equal(run.status, 0, run.stderr);
             assert.deepEqual(JSON.parse(run.stdout),
                              [ null, [ [ 'UN.BIN', size ], [ 'DEUX.BIN', size ] ] ]);
             await page.waitForFunction(
                 () => document.getElementById('zip-status').textContent.startsWith('2 membres'));
             assert.deepEqual(failures, []);
             await download.delete();
             await context.close();
         });

    // A zip says how far it has gone, and Annuler stops it: here while the server holds a
    // member's bytes.
    test('a zip says how far it has gone, and stops at Annuler', async () => {
        const {context, page, failures} = await open_page(browser, `${server.origin}/`);
        let held = null;
        try {
            await page.fill('#url', `${server.origin}/a/zipped.grp`);
            await page.press('#url', 'Enter');
            await settled(page);
            held = server.hold('zipped.grp');
            await page.click('#zip-all');
            await page.waitForFunction(() => / : \d+ % \(\d+ octets sur \d+\)$/.test(
                                           document.getElementById('zip-status').textContent));
            assert.match(await page.textContent('#zip-status'),
                         /^Zip de 2 membres : 0 % \(\d+ octets sur \d+\)$/);
            await page.click('#zip-cancel');
            held.release();
            await page.waitForFunction(() => document.getElementById('zip-status').textContent ===
                                             'Zip annule.');
            assert.equal(await page.isVisible('#zip-cancel'), false);
            assert.deepEqual(failures, []);
        } finally {
            held?.release();
            await context.close();
        }
    });

    // Files dropped on the page, as a DataTransfer the page cannot tell from a real drop.
    async function drop(page, files) {
        await page.evaluate((list) => {
            const transfer = new DataTransfer();
            for (const [name, hex] of list) {
                const bytes = new Uint8Array(hex.match(/../g)?.map((h) => parseInt(h, 16)) ?? []);
                transfer.items.add(new File([ bytes ], name));
            }
            const zone = document.getElementById('edit-drop');
            zone.dispatchEvent(
                new DragEvent('dragenter', {dataTransfer : transfer, bubbles : true}));
            zone.dispatchEvent(new DragEvent('drop', {dataTransfer : transfer, bubbles : true}));
        }, files.map(([ name, bytes ]) => [name, Buffer.from(bytes).toString('hex')]));
    }

    // The archive the writer writes, as downloaded; twice: "Ecrire" pressed twice at once.
    async function written(page, twice = false) {
        if (twice) {
            await page.$eval('#edit-finish', (button) => {
                button.click();
                button.click();
            });
        } else {
            await page.click('#edit-finish');
        }
        await page.waitForFunction(
            () => !document.getElementById('edit-download').hidden ||
                  document.getElementById('edit-status').classList.contains('failure'));
        await settled(page);
        return downloaded(page, () => page.click('#edit-download'));
    }

    async function changes_shown(page, count) {
        await page.waitForFunction((n) => document.querySelectorAll('#changes li').length >= n,
                                   count);
        return page.$$eval(
            '#changes li',
            (items) =>
                items.map((i) => ({text : i.textContent, refused : i.className === 'refused'})));
    }

    test(
        'an archive of dropped files is what sheaf -c packs; a refused name is shown beside its file',
        async () => {
            const {context, page, failures} = await open_page(browser, `${server.origin}/`);
            const work = scratch();
            const files = [
                [ 'zeta.txt', Buffer.from('dernier') ], [ 'alpha.bin', binary_bytes(700) ],
                [ 'vide', Buffer.alloc(0) ], [ 'bien-trop-long.txt', Buffer.from('x') ]
            ];
            for (const [name, bytes] of files)
                write_in(work, name, bytes);
            await page.click('#edit-new');
            await drop(page, files);
            const changes = await changes_shown(page, files.length);
            const refusal =
                run_sheaf([ '-c', 'refus.grp', 'bien-trop-long.txt' ], work).errors.trim();
            assert.deepEqual(changes.map((c) => c.refused), [ false, false, false, true ]);
            assert.equal(changes[3].text, refusal);
            // A screen reader is told of the refusal as it comes.
            assert.equal(
                await page.$eval('#changes li.refused', (item) => item.closest('[aria-live]')?.id),
                'changes');
            const file = await written(page, true);
            assert.equal(await page.$eval('#edit-status', (e) => e.className), '');
            assert.equal(file.name, 'nouvelle.grp');
            assert.equal(
                run_sheaf([ '-c', 'new.grp', 'zeta.txt', 'alpha.bin', 'vide' ], work).status, 0);
            assert.deepEqual(file.bytes, readFileSync(join(work, 'new.grp')));
            // The page then shows the archive it wrote.
            assert.deepEqual((await table(page)).map((r) => r.name),
                             [ 'zeta.txt', 'alpha.bin', 'vide' ]);
            assert.deepEqual(failures, []);
            await context.close();
        });

    test('edits of the open archive are what sheaf -u and sheaf -d make', async () => {
        const work = scratch();
        const copy = join(work, 'plain.grp');
        copyFileSync(path_of('plain.grp'), copy);
        const added = [
            [ 'LISEZMOI.TXT', Buffer.from('remplace') ], [ 'NOUVEAU.TXT', Buffer.from('ajoute') ]
        ];
        for (const [name, bytes] of added)
            write_in(work, name, bytes);
        const {context, page} = await opened('plain.grp');
        await page.click('#edit-open');
        await page.setInputFiles(
            '#add-files',
            added.map(([ name, buffer ]) => ({name, mimeType : 'text/plain', buffer})));
        // Said as sheaf -u says it: the member of that name is replaced where it stands.
        assert.deepEqual((await changes_shown(page, 2)).map((c) => c.text), [
            'Remplacement fichier LISEZMOI.TXT\tTaille: 8 octets',
            'Ajout fichier NOUVEAU.TXT\tTaille: 6 octets'
        ]);
        let file = await written(page);
        assert.equal(file.name, 'plain.grp');
        assert.equal(run_sheaf([ '-u', 'plain.grp', 'LISEZMOI.TXT', 'NOUVEAU.TXT' ], work).status,
                     0);
        assert.deepEqual(file.bytes, readFileSync(copy));

        await page.click('#edit-open');
        await page.fill('#remove-name', 'DONNEES.BIN');
        await page.press('#remove-name', 'Enter');
        await page.fill('#remove-name', 'ABSENT.BIN');
        await page.press('#remove-name', 'Enter');
        const changes = await changes_shown(page, 2);
        assert.deepEqual(changes.map((c) => c.refused), [ false, true ]);
        const other = scratch();
        copyFileSync(copy, join(other, 'plain.grp'));
        assert.equal(changes[1].text,
                     run_sheaf([ '-d', 'plain.grp', 'ABSENT.BIN' ], other).errors.trim());
        file = await written(page);
        assert.equal(run_sheaf([ '-d', 'plain.grp', 'DONNEES.BIN' ], work).status, 0);
        assert.deepEqual(file.bytes, readFileSync(copy));

        // A rename moves the member to the end, as sheaf -d then sheaf -u of the new name do.
        await page.click('#edit-open');
        await page.fill('#rename-old', 'IMAGE.BMP');
        await page.fill('#rename-new', 'PHOTO.BMP');
        await page.press('#rename-new', 'Enter');
        await changes_shown(page, 1);
        file = await written(page);
        write_in(work, 'PHOTO.BMP', extracted(copy, 'IMAGE.BMP'));
        assert.equal(run_sheaf([ '-d', 'plain.grp', 'IMAGE.BMP' ], work).status, 0);
        assert.equal(run_sheaf([ '-u', 'plain.grp', 'PHOTO.BMP' ], work).status, 0);
        assert.deepEqual(file.bytes, readFileSync(copy));
        await context.close();
    });

    // The copy that "Changer cette archive" makes is held by the server: a file added meanwhile,
    // after "Nouvelle archive" or not, waits for that writer and goes into it, not elsewhere.
    for (const first of ['nothing', 'Nouvelle archive']) {
        test(`a file added while the archive to change loads goes into it, after ${first}`,
             async () => {
                 const work = scratch();
                 copyFileSync(path_of('wide.grp'), join(work, 'edited.grp'));
                 write_in(work, 'hello.txt', Buffer.from('bonjour'));
                 const {context, page, failures} = await open_page(browser, `${server.origin}/`);
                 let held = null;
                 try {
                     const url = `${server.origin}/a/edited.grp`;
                     await page.fill('#url', url);
                     await page.press('#url', 'Enter');
                     await settled(page);
                     if (first !== 'nothing')
                         await page.click('#edit-new');
                     held = server.hold('edited.grp');
                     await page.click('#edit-open');
                     for (let k = 0; k < 1200 && held.waiting() === 0; ++k)
                         await new Promise((ok) => setTimeout(ok, 100));
                     assert.ok(held.waiting() > 0, 'the copy was not asked for');
                     await page.setInputFiles('#add-files', {
                         name : 'hello.txt',
                         mimeType : 'text/plain',
                         buffer : Buffer.from('bonjour')
                     });
                     held.release();
                     assert.deepEqual((await changes_shown(page, 1)).map((c) => c.text),
                                      [ 'Ajout fichier hello.txt\tTaille: 7 octets' ]);
                     assert.equal(await page.textContent('#edit-what'), `Changements de ${url}`);
                     const file = await written(page);
                     assert.equal(file.name, 'edited.grp');
                     assert.equal(run_sheaf([ '-u', 'edited.grp', 'hello.txt' ], work).status, 0);
                     assert.deepEqual(file.bytes, readFileSync(join(work, 'edited.grp')));
                     assert.deepEqual(failures, []);
                 } finally {
                     held?.release();
                     await context.close();
                 }
             });
    }

    // Changes asked for while the copy that "Changer cette archive" makes is held by the server
    // are made, and shown, in the order they were asked for, as sheaf -d then sheaf -u would
    // make them.
    test('changes asked for while the archive to change loads are made in order', async () => {
        const work = scratch();
        copyFileSync(path_of('wide.grp'), join(work, 'ordered.grp'));
        write_in(work, 'hello.txt', Buffer.from('bonjour'));
        const {context, page, failures} = await open_page(browser, `${server.origin}/`);
        let held = null;
        try {
            await page.fill('#url', `${server.origin}/a/ordered.grp`);
            await page.press('#url', 'Enter');
            await settled(page);
            await page.click('#edit-new');
            held = server.hold('ordered.grp');
            await page.click('#edit-open');
            for (let k = 0; k < 1200 && held.waiting() === 0; ++k)
                await new Promise((ok) => setTimeout(ok, 100));
            assert.ok(held.waiting() > 0, 'the copy was not asked for');
            await page.fill('#remove-name', 'GRAND.BIN');
            await page.press('#remove-name', 'Enter');
            await page.fill('#remove-name', 'ABSENT.BIN');
            await page.press('#remove-name', 'Enter');
            await page.setInputFiles(
                '#add-files',
                {name : 'hello.txt', mimeType : 'text/plain', buffer : Buffer.from('bonjour')});
            held.release();
            const changes = await changes_shown(page, 3);
            assert.deepEqual(changes.map((c) => c.refused), [ false, true, false ]);
            assert.equal(changes[0].text, 'Suppression fichier GRAND.BIN');
            assert.equal(changes[2].text, 'Ajout fichier hello.txt\tTaille: 7 octets');
            const file = await written(page);
            assert.equal(run_sheaf([ '-d', 'ordered.grp', 'GRAND.BIN' ], work).status, 0);
            assert.equal(run_sheaf([ '-u', 'ordered.grp', 'hello.txt' ], work).status, 0);
            assert.deepEqual(file.bytes, readFileSync(join(work, 'ordered.grp')));
            assert.deepEqual(failures, []);
        } finally {
            held?.release();
            await context.close();
        }
    });

    // "Changer cette archive" refused says why where it was asked; a writer with changes is
    // dropped only when the user says so.
    test('a change refused says why, and pending changes are dropped only when asked', async () => {
        const {context, page, failures} = await opened('overlaps.grp');
        await page.click('#edit-open');
        await page.waitForSelector('#edit-open-status.failure');
        assert.match(await page.textContent('#edit-open-status'),
                     /^Changement impossible de overlaps\.grp : .+/);
        assert.equal(await page.isVisible('#edit-box'), false);
        await page.click('#edit-new');
        await page.setInputFiles(
            '#add-files', {name : 'a.txt', mimeType : 'text/plain', buffer : Buffer.from('a')});
        await changes_shown(page, 1);
        const asked = [];
        page.once('dialog', (dialog) => {
            asked.push(dialog.message());
            dialog.dismiss();
        });
        await page.click('#edit-new');
        assert.deepEqual(asked, [ 'Abandonner les changements de nouvelle.grp ?' ]);
        assert.equal((await changes_shown(page, 1)).length, 1);
        page.once('dialog', (dialog) => dialog.accept());
        await page.click('#edit-new');
        await page.waitForFunction(() => document.querySelectorAll('#changes li').length === 0);
        assert.deepEqual(failures, []);
        await context.close();
    });

    // Chromium cannot read a Blob made of one buffer past about 512 MiB: the archive written
    // must read back to its last member before the page says it is written.
    test('an archive written past 512 MiB reads back to its last member',
         {skip : room_for(3 * 2 ** 30)}, async (t) => {
             const work = scratch();
             t.after(() => rmSync(work, {recursive : true, force : true}));
             const large = join(work, 'GROS.BIN');
             writeFileSync(large, '');
             truncateSync(large, 600 << 20);
             const last = write_in(work, 'FIN.TXT', Buffer.from('la fin'));
             const {context, page, failures} = await open_page(browser, `${server.origin}/`);
             await page.click('#edit-new');
             await page.setInputFiles('#add-files', [ large, last ]);
             await changes_shown(page, 2);
             await page.click('#edit-finish');
             await page.waitForFunction(
                 () => !document.getElementById('edit-download').hidden ||
                       document.getElementById('edit-status').classList.contains('failure'));
             assert.equal(await page.textContent('#edit-status'),
                          'L\'archive nouvelle.grp est ecrite.');
             await settled(page);
             await page.click('#members tbody td.name button:text-is("FIN.TXT")');
             await page.waitForSelector('#preview-body pre, #preview-body p.failure');
             assert.equal(await page.textContent('#preview-body'), 'la fin');
             // And it downloads whole, as sheaf -c packs it.
             const file = await downloaded(page, () => page.click('#edit-download'));
             assert.equal(run_sheaf([ '-c', 'new.grp', 'GROS.BIN', 'FIN.TXT' ], work).status, 0);
             assert.ok(file.bytes.equals(readFileSync(join(work, 'new.grp'))),
                       'not what sheaf -c packs');
             assert.deepEqual(failures, []);
             await context.close();
         });

    // sheaf -c packs no archive of no file.
    test('an empty new archive is refused as sheaf -c refuses it', async () => {
        const {context, page, failures} = await open_page(browser, `${server.origin}/`);
        await page.click('#edit-new');
        await page.waitForSelector('#edit-box:not([hidden])');
        await page.click('#edit-finish');
        await page.waitForSelector('#edit-status.failure');
        const tool = run_sheaf([ '-c', 'vide.grp' ], scratch());
        assert.equal(await page.textContent('#edit-status'), tool.errors.split('\n')[0]);
        assert.equal(await page.isVisible('#edit-download'), false);
        assert.deepEqual(failures, []);
        await context.close();
    });

    test('opens by URL reading the directory and the member asked for, and says when a URL fails',
         async () => {
             const {context, page, failures} = await open_page(browser, `${server.origin}/`);
             await page.fill('#url', `${server.origin}/a/big.grp`);
             await page.press('#url', 'Enter');
             await settled(page);
             assert.deepEqual((await table(page)).map((r) => r.name), [ 'GRAND.BIN', 'PETIT.TXT' ]);
             // The page checks the archive as it opens it; the check reads what the listing
             // fetched, the directory and a block.
             const directory = 2 + 22 * 3;
             assert.ok(server.served['big.grp'] <= directory + 65536,
                       `${server.served['big.grp']} bytes served`);
             const before_read = server.served['big.grp'];
             await page.click('#members tbody td.name button:text-is("PETIT.TXT")');
             await page.waitForSelector('#preview-body pre');
             assert.ok(server.served['big.grp'] - before_read <= 1 + 65536);
             await page.fill('#url', `${server.origin}/a/absent.grp`);
             await page.press('#url', 'Enter');
             await page.waitForSelector('#status.failure');
             // Said in the user's words, the URL once.
             assert.equal(await page.textContent('#status'),
                          `Erreur d'acces au fichier ${server.origin}/a/absent.grp : le serveur ` +
                              'n\'a pas ce fichier (reponse 404) !!!');
             await page.fill('#url', `${server.origin}/a/norange.grp`);
             await page.press('#url', 'Enter');
             await page.waitForFunction(
                 () => document.getElementById('status').textContent.includes('norange.grp'));
             await page.waitForSelector('#status.failure');
             assert.equal(await page.textContent('#status'),
                          `Erreur d'acces au fichier ${server.origin}/a/norange.grp : le serveur ` +
                              'ne sait pas envoyer une partie du fichier (il ignore les requetes ' +
                              'Range : reponse 200) !!!');
             await page.fill('#url', 'http://127.0.0.1:9/rien.grp');
             await page.press('#url', 'Enter');
             await page.waitForFunction(
                 () => document.getElementById('status').textContent.includes('rien.grp'));
             await page.waitForSelector('#status.failure');
             assert.equal(await page.textContent('#status'),
                          'Erreur d\'acces au fichier http://127.0.0.1:9/rien.grp : pas de ' +
                              'reponse du serveur, ou il ne permet pas a cette page de lire le ' +
                              'fichier (CORS) !!!');
             assert.deepEqual(failures, []);
             await context.close();
         });

    // An open by URL under way (its answer held by the server) is stopped by a file picked
    // meanwhile, or by Annuler: its fetch ends, and the page shows what it showed or the file.
    for (const how of ['another open', 'Annuler']) {
        test(`an open by URL under way is stopped by ${how}`, async () => {
            const {context, page, failures} = await open_page(browser, `${server.origin}/`);
            const before = server.aborted['slow.grp'] || 0;
            const {release} = server.hold('slow.grp');
            try {
                const slow = `${server.origin}/a/slow.grp`;
                await page.fill('#url', slow);
                await page.press('#url', 'Enter');
                await page.waitForFunction((s) => document.getElementById('status').textContent ===
                                                  `Ouverture de ${s}...`,
                                           slow);
                if (how === 'Annuler') {
                    await page.click('#open-cancel');
                    assert.equal(await page.textContent('#status'), 'Ouverture annulee.');
                    assert.equal(await page.isVisible('#archive'), false);
                } else {
                    await pick(page, 'plain.grp', archives['plain.grp']);
                }
                // The fetch's end reaches the server when it does; the bound only keeps a page
                // that never stops it from hanging the test.
                for (let k = 0; k < 1200 && (server.aborted['slow.grp'] || 0) === before; ++k)
                    await new Promise((ok) => setTimeout(ok, 100));
                assert.ok((server.aborted['slow.grp'] || 0) > before, 'the open was not stopped');
                release();
                assert.equal(await page.isVisible('#open-cancel'), false);
                if (how === 'another open') {
                    assert.deepEqual((await table(page)).map((r) => r.name),
                                     plain_members.map((m) => m.name));
                    assert.equal(await page.textContent('#status'), '');
                }
                // The same URL, no longer held, then opens.
                await page.press('#url', 'Enter');
                await settled(page);
                assert.deepEqual((await table(page)).map((r) => r.name),
                                 [ 'GRAND.BIN', 'PETIT.TXT' ]);
                assert.deepEqual(failures, []);
            } finally {
                release();
                await context.close();
            }
        });
    }

    // A member chosen while another one's bytes are still coming has the preview: the other's,
    // come after, are dropped.
    test('the preview is of the member chosen last', async () => {
        const {context, page, failures} = await open_page(browser, `${server.origin}/`);
        let later = null;
        try {
            await page.fill('#url', `${server.origin}/a/late.grp`);
            await page.press('#url', 'Enter');
            await settled(page);
            // Counts the bodies read to their end, to know when the held one has come.
            await page.evaluate(() => {
                const read = ReadableStreamDefaultReader.prototype.read;
                window.bodies_ended = 0;
                ReadableStreamDefaultReader.prototype.read = function() {
                    return read.call(this).then((chunk) => {
                        if (chunk.done)
                            ++window.bodies_ended;
                        return chunk;
                    });
                };
            });
            later = server.hold('late.grp');
            await page.click('#members tbody td.name button:text-is("GRAND.BIN")');
            for (let k = 0; k < 1200 && later.waiting() === 0; ++k)
                await new Promise((ok) => setTimeout(ok, 100));
            assert.equal(later.waiting(), 1);
            later.pass();
            await page.click('#members tbody td.name button:text-is("PETIT.TXT")');
            await page.waitForFunction(
                () =>
                    document.getElementById('preview-download').textContent.includes('PETIT.TXT'));
            const ended = await page.evaluate(() => window.bodies_ended);
            later.release();
            await page.waitForFunction((n) => window.bodies_ended > n, ended);
            await page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
            assert.deepEqual(
                await page.evaluate(
                    () => ({
                        name : document.getElementById('preview-name').textContent,
                        link : document.getElementById('preview-download').textContent,
                        body : document.getElementById('preview-body').textContent
                    })),
                {name : 'PETIT.TXT', link : 'Telecharger PETIT.TXT (1 octets)', body : 'x'});
            assert.deepEqual(failures, []);
        } finally {
            later?.release();
            await context.close();
        }
    });

    // A preview reads what it shows, not the member whole; its link then reads the member.
    test('the preview of a large member by URL reads only its first bytes', async () => {
        const {context, page, failures} = await open_page(browser, `${server.origin}/`);
        await page.fill('#url', `${server.origin}/a/wide.grp`);
        await page.press('#url', 'Enter');
        await settled(page);
        const before_read = server.served['wide.grp'];
        await page.click('#members tbody td.name button:text-is("GRAND.BIN")');
        await page.waitForSelector('#preview-body pre.hex');
        assert.ok(server.served['wide.grp'] - before_read <= 256 * 1024 + 65536,
                  `${server.served['wide.grp'] - before_read} bytes served`);
        assert.equal(await page.textContent('#preview-download'),
                     `Telecharger GRAND.BIN (${1 << 20} octets)`);
        const file = await downloaded(page, () => page.click('#preview-download'));
        assert.equal(file.name, 'GRAND.BIN');
        assert.deepEqual(file.bytes, extracted(path_of('wide.grp'), 'GRAND.BIN'));
        assert.deepEqual(failures, []);
        await context.close();
    });

    test('the single file opens from the folder by file://', async () => {
        const {context, page, failures} =
            await open_page(browser, pathToFileURL(join(page_folder, 'sheaf.html')).href);
        await pick(page, 'plain.grp', archives['plain.grp']);
        assert.deepEqual((await table(page)).map((r) => r.name), plain_members.map((m) => m.name));
        assert.deepEqual(failures, []);
        await context.close();
    });

    test('at 400 px wide nothing scrolls the page sideways', async () => {
        const {context, page} =
            await opened('hostile.grp', {viewport : {width : 400, height : 800}});
        await page.click('#members tbody td.name button >> nth=0');
        await page.waitForSelector('#preview-body pre');
        await page.click('#edit-new');
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 400),
                  `${await page.evaluate(() => document.documentElement.scrollWidth)} px`);
        // Each name of up to 12 bytes reads on one line.
        const tall = await page.$$eval(
            '#members tbody td.name button',
            (buttons) =>
                buttons
                    .filter((b) => b.textContent.length <= 12 && b.getClientRects().length !== 1 ||
                                   b.offsetHeight > 2 * parseFloat(getComputedStyle(b).fontSize))
                    .map((b) => b.textContent));
        assert.deepEqual(tall, []);
        await context.close();
    });

    test('sorts, chooses and previews with the keyboard alone', async () => {
        const {context, page} = await opened('plain.grp');
        await page.focus('#filter');
        const press_until = async (selector) => {
            for (let k = 0; k < 40; ++k) {
                await page.keyboard.press('Tab');
                if (await page.evaluate((s) => document.activeElement?.matches(s), selector))
                    return;
            }
            assert.fail(`no Tab reaches ${selector}`);
        };
        await press_until('th[data-key=size] button');
        await page.keyboard.press('Enter');
        const sizes = (await table(page)).map((r) => Number(r.size));
        assert.deepEqual(sizes, [...sizes ].sort((a, b) => a - b));
        await page.keyboard.press('Enter');
        const down = (await table(page)).map((r) => Number(r.size));
        assert.deepEqual(down, [...sizes ].reverse());
        await press_until('#members tbody td.name button');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.getElementById('preview-name').textContent ===
                                         'DONNEES.BIN');
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Space');
        assert.equal(await page.isChecked('input[aria-label="Choisir DONNEES.BIN"]'), true);
        await context.close();
    });

    // The box of the header chooses every member shown (and Ctrl+A in the table); the count and
    // the size of the members chosen are said.
    test('chooses every member shown at once, and says how many and how large', async () => {
        const {context, page} = await opened('plain.grp');
        const total = plain_members.reduce((sum, m) => sum + Buffer.from(m.contents).length, 0);
        await page.check('#choose-all');
        assert.equal(await page.textContent('#chosen-count'),
                     `${plain_members.length} membres choisis, ${total} octets`);
        assert.equal(await page.$$eval('#members tbody input:checked', (b) => b.length),
                     plain_members.length);
        await page.uncheck('#choose-all');
        assert.equal(await page.textContent('#chosen-count'), '');
        await page.fill('#filter', 'image');
        await page.waitForFunction(() =>
                                       document.querySelectorAll('#members tbody tr').length === 2);
        await page.focus('#members tbody input >> nth=0');
        await page.keyboard.press('Control+a');
        const images = plain_members.filter((m) => m.name.startsWith('IMAGE'));
        assert.equal(
            await page.textContent('#chosen-count'),
            `2 membres choisis, ${
                images.reduce((sum, m) => sum + Buffer.from(m.contents).length, 0)} octets`);
        assert.equal(await page.isChecked('#choose-all'), true);
        await context.close();
    });

    // Sizes in units, the exact bytes on hover.
    test('shows sizes in units, and the exact bytes on hover', async () => {
        const sized = archive_bytes([
            {name : 'UN', contents : 'x'}, {name : 'KIO', contents : Buffer.alloc(1536)},
            {name : 'MIO', contents : Buffer.alloc(3 << 20)}
        ]);
        const {context, page} = await open_page(browser, `${server.origin}/`);
        await pick(page, 'sized.grp', sized);
        assert.deepEqual(await page.$$eval('#members tbody td.number:nth-child(3)',
                                           (cells) => cells.map((c) => [c.textContent, c.title])),
                         [
                             [ '1 o', '1 octets' ], [ '1,5 Kio', '1536 octets' ],
                             [ '3,0 Mio', `${3 << 20} octets` ]
                         ]);
        await context.close();
    });

    // The header stays in view as the table scrolls; a dark system gets a dark page.
    test('the table header stays in view, and the page follows a dark system', async () => {
        const {context, page} =
            await open_page(browser, `${server.origin}/`,
                            {viewport : {width : 1000, height : 600}, colorScheme : 'dark'});
        await pick(page, 'many.grp',
                   archive_bytes(Array.from({length : 500},
                                            (_, k) => ({name : `R${k}.DAT`, contents : ''}))));
        await page.$eval('.table-box', (box) => box.scrollTo(0, 5000));
        const [box, header] = await Promise.all([ '.table-box', '#members thead th' ].map(
            (s) => page.$eval(s, (e) => e.getBoundingClientRect().top)));
        assert.ok(Math.abs(header - box) < 2, `header at ${header}, box at ${box}`);
        assert.equal(
            await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme),
            'dark');
        await context.close();
    });

    // Names in the order people expect: case and accents aside, numbers by their value.
    test('sorts names as people expect them', async () => {
        const sorted = archive_bytes(
            [ 'b.txt', 'e10', 'A.txt', '\u00e9.t', 'e9' ].map((name) => ({name, contents : 'x'})));
        const {context, page} = await open_page(browser, `${server.origin}/`);
        await pick(page, 'sorted.grp', sorted);
        await page.click('th[data-key=name] button');
        assert.deepEqual((await table(page)).map((r) => r.name),
                         [ 'A.txt', 'b.txt', '\u00e9.t', 'e9', 'e10' ]);
        await context.close();
    });

    // A box ticked among the first rows, while the others are still being made, stays ticked
    // and keeps the focus once the table is whole.
    test('a box ticked before 65,534 rows are all shown stays ticked', async () => {
        const names = Array.from({length : 65534}, (_, k) => `T${k}.DAT`);
        const many = archive_bytes(names.map((name) => ({name, contents : ''})));
        const {context, page} = await open_page(browser, `${server.origin}/`);
        await page.evaluate(() => {
            const table = document.getElementById('members');
            const watch = new MutationObserver(() => {
                const box = table.tBodies[0].querySelector('input[type=checkbox]');
                if (box) {
                    watch.disconnect();
                    box.focus();
                    box.click();
                }
            });
            watch.observe(table, {childList : true, subtree : true});
        });
        await pick(page, 'ticked.grp', many);
        assert.equal(await page.$$eval('#members tbody tr', (rows) => rows.length), 65534);
        assert.deepEqual(
            await page.$eval('#members tbody tr',
                             (row) => ({
                                 checked : row.cells[0].firstChild.checked,
                                 chosen : row.classList.contains('chosen-row'),
                                 focused : document.activeElement === row.cells[0].firstChild
                             })),
            {checked : true, chosen : true, focused : true});
        await context.close();
    });

    test('lists 65,534 members and filters them with the library\'s patterns', async () => {
        const names = Array.from({length : 65534}, (_, k) => `F${k}.DAT`);
        const many = archive_bytes(names.map((name) => ({name, contents : ''})));
        archives['many.grp'] = many;
        const path = write_in(folder, 'many.grp', many);
        const {context, page} = await opened('many.grp');
        assert.equal(await page.textContent('#totals'), 'Total:65534 fichiers \t0 octets');
        assert.equal(await page.$$eval('#members tbody tr', (rows) => rows.length), 65534);
        for (const pattern of ['F1?.DAT', 'F[2-3]*0.DAT', '[f]65533.dat']) {
            await page.fill('#filter', pattern);
            const tool =
                run_sheaf([ '-t', 'many.grp', pattern ], folder).output.split('\n').filter(Boolean);
            await page.waitForFunction(
                (n) => document.querySelectorAll('#members tbody tr').length === n, tool.length);
            assert.deepEqual((await table(page)).map((r) => r.name), tool, pattern);
        }
        await page.check('#ignore-case');
        await page.waitForFunction(() =>
                                       document.querySelectorAll('#members tbody tr').length === 1);
        assert.deepEqual((await table(page)).map((r) => r.name), [ 'F65533.DAT' ]);
        // Text that is no pattern finds the names that hold it, in either case.
        await page.uncheck('#ignore-case');
        await page.fill('#filter', 'f6553');
        await page.waitForFunction(() =>
                                       document.querySelectorAll('#members tbody tr').length === 5);
        assert.deepEqual((await table(page)).map((r) => r.name),
                         [ 'F6553.DAT', 'F65530.DAT', 'F65531.DAT', 'F65532.DAT', 'F65533.DAT' ]);
        writeFileSync(path, '');
        await context.close();
    });
});
