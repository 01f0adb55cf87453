// The page: every archive it reads or writes goes through the module (sheaf.mjs), which is the
// library itself; this file only shows what the module gives and hands it what the user picks.
// Every text that comes from an archive or a file is set as text, never as markup.
import {makeZip, predictLength} from './client-zip.js';
import * as sheaf from './sheaf.mjs';

const $ = (id) => document.getElementById(id);

// Rows shown at once when an archive opens; the rest follow in slices, so that the first rows
// appear before a directory of 65,534 members is all laid out.
const first_rows = 200;
const rows_a_slice = 4000;
const preview_bytes = 1024;
const text_preview_bytes = 256 * 1024;
// An image larger than this is shown in hexadecimal: a preview does not hold a member whole
// past it.
const image_preview_bytes = 64 * 1024 * 1024;

const state = {
    archive : null, // the open archive, from sheaf.openArchive
    label : '',     // its name as the user gave it (file name or URL)
    order : [],     // indexes into archive.members, as shown
    sort_key : null,
    sort_up : true,
    chosen : new Set(), // indexes of the members whose box is ticked
    generation : 0,     // bumped at each new layout, to drop the slices of an older one
    opens : 0,          // bumped at each open and cancel: an older open's end is dropped
    opening : null,     // the AbortController of the URL open under way, to stop its fetches
    previews : 0,       // bumped at each preview: an older one's bytes are dropped
    preview_url : null,
    preview_member : null, // the member shown, whose link downloads it
    shown_index : null,    // the index of the member in the preview, whose row is marked
    writer : null,         // the writer shown, changes go to it alone
    writer_label : '',
    writer_changes : 0,     // changes made to it, which dropping it loses
    writer_starting : null, // the start of a writer under way: a promise of it (null: refused)
    writers : 0,            // bumped at each start and drop: an older start's writer is dropped
    changes_before : Promise.resolve(), // the changes asked for so far, which a new one follows
    source_date : null,     // the archive file's date, for the members of a zip
    written_url : null,
};

// ---- Messages -------------------------------------------------------------------------------

function say(element, text, failure = false) {
    element.textContent = text;
    element.classList.toggle('failure', failure);
}

function error_reason(error) { return error && error.message ? error.message : String(error); }

// The line for an archive that does not open, in the words of sheaf -t.
function open_failure(error, label) {
    switch (error && error.code) {
    case 'SHEAF_ENOTGROUP':
        return error.findingText
                   ? `Le fichier ${label} n'est pas un fichier group : ${error.findingText} !!!`
                   : `Le fichier ${label} n'est pas un fichier group !!!`;
    case 'SHEAF_ETRUNCATED':
        return `Le fichier ${label} finit dans son repertoire : archive illisible !!!`;
    default:
        return `Erreur d'acces au fichier ${label} : ${access_reason(error)} !!!`;
    }
}

// Why a URL cannot be read, in the user's words; the module's own words for anything else.
function access_reason(error) {
    const status = error && error.httpStatus;
    if (status === 404 || status === 410) {
        return `le serveur n'a pas ce fichier (reponse ${status})`;
    }
    if (status >= 200 && status < 300) {
        return 'le serveur ne sait pas envoyer une partie du fichier (il ignore les requetes ' +
               `Range : reponse ${status})`;
    }
    if (status) {
        return `le serveur refuse de l'envoyer (reponse ${status})`;
    }
    if (error && error.unreached) {
        return 'pas de reponse du serveur, ou il ne permet pas a cette page de lire le fichier ' +
               '(CORS)';
    }
    return error_reason(error);
}

// ---- Members --------------------------------------------------------------------------------

// A size as people read it: bytes up to 1 Kio, else one decimal of the largest unit, in French.
function size_in_units(bytes) {
    if (bytes < 1024) {
        return `${bytes} o`;
    }
    const units = [ 'Kio', 'Mio', 'Gio' ];
    let value = bytes / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024;
        ++unit;
    }
    return `${value.toFixed(1).replace('.', ',')} ${units[unit]}`;
}

function hex8(value) { return value.toString(16).toUpperCase().padStart(8, '0'); }

// What the state column says of a member: why extraction refuses it here or on the other
// system (the check's words for a name), how much of it the file holds, or that it is whole. A
// wrapped size comes first: its present bytes mean nothing.
function member_state(member) {
    if (member.wrapped) {
        return 'taille repliee';
    }
    const anywhere = state.anywhere ? state.anywhere[member.index] : null;
    if (anywhere && anywhere !== member.refused) {
        return `refuse : ${anywhere.text}`;
    }
    if (member.refused) {
        return member.refused.code === 'SHEAF_EDAMAGED' ? 'refuse : chevauche un autre membre'
                                                        : 'refuse';
    }
    if (member.present < member.size) {
        return `tronque : ${member.present} octets sur ${member.size}`;
    }
    return 'entier';
}

// The name a downloaded member gets: a download cannot carry a folder.
function download_name(name) {
    const last = Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
    const base = name.slice(last + 1);
    return base === '' || base === '.' || base === '..' ? 'membre' : base;
}

const name_order = new Intl.Collator('fr', {sensitivity : 'base', numeric : true});

function compare_members(key) {
    const members = state.archive.members;
    const compare_text = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
    switch (key) {
    case 'name':
        // As people expect names in order: case and accents aside, numbers by their value.
        return (a, b) => name_order.compare(members[a].name, members[b].name) ||
                         compare_text(members[a].name, members[b].name) || a - b;
    case 'size':
        return (a, b) => members[a].size - members[b].size || a - b;
    case 'offset':
        return (a, b) => members[a].offset - members[b].offset || a - b;
    default:
        return (a, b) => compare_text(member_state(members[a]), member_state(members[b])) || a - b;
    }
}

function member_row(index) {
    const member = state.archive.members[index];
    const row = document.createElement('tr');
    row.dataset.index = String(index);
    const choose = document.createElement('td');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = state.chosen.has(index);
    box.setAttribute('aria-label', `Choisir ${member.name}`);
    choose.append(box);
    const name = document.createElement('td');
    name.className = 'name';
    const show = document.createElement('button');
    show.type = 'button';
    show.textContent = member.name;
    name.append(show);
    const size = document.createElement('td');
    size.className = 'number';
    size.textContent = size_in_units(member.size);
    // The exact bytes, on hover and for the tools that read the table.
    size.title = `${member.size} octets`;
    size.dataset.bytes = String(member.size);
    const offset = document.createElement('td');
    offset.className = 'number';
    offset.textContent = hex8(member.offset);
    const shown_state = document.createElement('td');
    shown_state.className = 'state';
    shown_state.textContent = member_state(member);
    if (member.present < member.size || member.refused || member.wrapped ||
        state.anywhere?.[member.index]) {
        row.classList.add('damaged');
    }
    if (box.checked) {
        row.classList.add('chosen-row');
    }
    if (index === state.shown_index) {
        row.classList.add('shown-row');
        row.setAttribute('aria-current', 'true');
    }
    row.append(choose, name, size, offset, shown_state);
    return row;
}

// Lays the rows out in the order chosen: the first ones now, the others in slices after.
function lay_out() {
    const generation = ++state.generation;
    const table = $('members');
    const shown = table.tBodies[0];
    const order = state.order;
    const rows_of = (start, end) => {
        const rows = document.createDocumentFragment();
        for (let k = start; k < end; ++k) {
            rows.append(member_row(order[k]));
        }
        return rows;
    };
    const first = Math.min(first_rows, order.length);
    shown.replaceChildren(rows_of(0, first));
    // The other rows are made in a body aside, put in place whole once made: rows added to the
    // table shown, slice by slice, had it laid out again each time, which made 65,534 rows take
    // twenty seconds.
    const whole = document.createElement('tbody');
    state.building = whole;
    const more = (start) => {
        if (generation !== state.generation) {
            return;
        }
        if (start < order.length) {
            const end = Math.min(start + rows_a_slice, order.length);
            whole.append(rows_of(start, end));
            setTimeout(() => more(end), 0);
            return;
        }
        // The first rows move over as they are, with the boxes ticked on them meanwhile; the
        // control that had the focus gets it back once moved.
        const focused = shown.contains(document.activeElement) ? document.activeElement : null;
        whole.prepend(...shown.rows);
        table.replaceChild(whole, shown);
        if (focused) {
            focused.focus();
        }
    };
    if (first < order.length) {
        setTimeout(() => more(first), 0);
    }
    const count = state.archive.members.length;
    say($('shown'), order.length === count ? '' : `${order.length} membres sur ${count}`);
    show_chosen();
}

// A name as a search compares it: its letters without case or accent.
function folded(text) { return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase(); }

// The members' names folded, made once an archive, when a search first needs them.
function folded_names() {
    if (!state.folded) {
        state.folded = state.archive.members.map((m) => folded(m.name));
    }
    return state.folded;
}

// Text without *, ? or [ finds the names that hold it, case and accents aside; with them it is
// a pattern of the tools, matched by the library as sheaf -t matches it.
function arrange() {
    const pattern = $('filter').value;
    const ignore_case = $('ignore-case').checked;
    const archive = state.archive;
    let order = [];
    try {
        if (pattern === '') {
            order = archive.members.map((_, i) => i);
        } else if (!/[*?[]/.test(pattern)) {
            const part = folded(pattern);
            const names = folded_names();
            order = archive.members.map((_, i) => i).filter((i) => names[i].includes(part));
        } else {
            // The library's choice (sheaf_select), as sheaf -t ARCHIVE PATTERN makes it.
            order = archive.select([ pattern ], {ignoreCase : ignore_case}).map((m) => m.index);
        }
    } catch (error) {
        say($('shown'), `Motif refuse : ${error_reason(error)}`, true);
        return;
    }
    if (state.sort_key !== null) {
        order.sort(compare_members(state.sort_key));
        if (!state.sort_up) {
            order.reverse();
        }
    }
    state.order = order;
    for (const header of $('members').tHead.rows[0].cells) {
        if (header.dataset.key) {
            header.setAttribute('aria-sort', header.dataset.key !== state.sort_key ? 'none'
                                             : state.sort_up                       ? 'ascending'
                                                                                   : 'descending');
        }
    }
    lay_out();
}

// The count and the size of the members chosen; the box of the header ticked when every member
// shown is.
function show_chosen() {
    const members = state.archive.members;
    let size = 0;
    for (const index of state.chosen) {
        size += members[index].present;
    }
    const n = state.chosen.size;
    say($('chosen-count'),
        n === 0 ? '' : `${n} membre${n > 1 ? 's' : ''} choisi${n > 1 ? 's' : ''}, ${size} octets`);
    const all = state.order.length > 0 && state.order.every((i) => state.chosen.has(i));
    $('choose-all').checked = all;
    $('choose-all').indeterminate = !all && state.order.some((i) => state.chosen.has(i));
}

// Chooses every member shown, or none of them.
function choose_all(chosen) {
    for (const index of state.order) {
        if (chosen) {
            state.chosen.add(index);
        } else {
            state.chosen.delete(index);
        }
    }
    for (const body of [$('members').tBodies[0], state.building]) {
        for (const row of body ? body.rows : []) {
            const box = row.cells[0].firstChild;
            box.checked = state.chosen.has(Number(row.dataset.index));
            row.classList.toggle('chosen-row', box.checked);
        }
    }
    show_chosen();
}

// ---- Opening --------------------------------------------------------------------------------

// Stops the open under way, if any: its fetches end and whatever it ends with is dropped.
function stop_opening() {
    ++state.opens;
    if (state.opening) {
        state.opening.abort();
        state.opening = null;
    }
    $('open-cancel').hidden = true;
}

async function open_source(source, label) {
    stop_opening();
    const ticket = state.opens;
    const controller = new AbortController();
    state.opening = controller;
    $('open-cancel').hidden = false;
    say($('status'), `Ouverture de ${label}...`);
    // Only a URL is fetched; the signal then stays on the archive's later reads, which is why
    // it is aborted only while the open is under way.
    const options = typeof source === 'string' ? {signal : controller.signal} : {};
    const current = () => ticket === state.opens;
    let archive;
    try {
        archive = await sheaf.openArchive(source, options);
    } catch (error) {
        if (!current()) {
            return false;
        }
        state.opening = null;
        $('open-cancel').hidden = true;
        say($('status'), open_failure(error, label), true);
        if (state.archive) {
            state.archive.close();
            state.archive = null;
        }
        $('archive').hidden = true;
        $('preview').hidden = true;
        // sheaf --check still says why a file that does not open is no archive.
        if (typeof sheaf.checkArchive === 'function' && error && error.code !== 'SHEAF_ESYSTEM') {
            state.label = label;
            await show_check(() => sheaf.checkArchive(source, options), null, current);
        }
        return false;
    }
    if (!current()) {
        archive.close();
        return false;
    }
    state.opening = null;
    $('open-cancel').hidden = true;
    show_archive(archive, label);
    await show_refusals(archive);
    if (!current()) {
        return false;
    }
    // A zip dates nothing before 1980: a file said older has its members dated now.
    const date = source instanceof File ? new Date(source.lastModified) : null;
    state.source_date = date && date.getFullYear() > 1980 ? date : null;
    say($('status'), '');
    await show_check(() => archive.check(), archive, current);
    return true;
}

function show_archive(archive, label) {
    if (state.archive && state.archive !== archive) {
        state.archive.close();
    }
    state.archive = archive;
    state.label = label;
    state.chosen.clear();
    state.folded = null;
    state.anywhere = null;
    state.shown_index = null;
    state.sort_key = null;
    $('archive-name').textContent = label;
    const totals = archive.totals;
    $('totals').textContent = `Total:${totals.count} fichiers \t${totals.size} octets`;
    $('archive').hidden = false;
    $('preview').hidden = true;
    arrange();
}

// What the other system refuses comes after the table, as the library walks the directory for
// it: the rows it concerns are told then.
function show_refusals(archive) {
    return archive.refusedAnywhere().then((anywhere) => {
        if (archive !== state.archive) {
            return;
        }
        state.anywhere = anywhere;
        anywhere.forEach((refusal, index) => {
            if (!refusal || refusal === archive.members[index].refused) {
                return;
            }
            for (const body of [$('members').tBodies[0], state.building]) {
                const row = body?.querySelector(`tr[data-index="${index}"]`);
                if (row) {
                    row.cells[4].textContent = member_state(archive.members[index]);
                    row.classList.add('damaged');
                }
            }
        });
    }, () => {});
}

function finding_line(finding) {
    const kind = finding.error ? 'Erreur' : 'Remarque';
    if (finding.entry === null || finding.entry === undefined || finding.entry < 0) {
        return `${kind} a l'octet ${finding.byte} : ${finding.text}`;
    }
    if (finding.name === null || finding.name === undefined) {
        return `${kind}, entree ${finding.entry + 1} a l'octet ${finding.byte} : ${finding.text}`;
    }
    return `${kind}, entree ${finding.entry + 1} "${finding.name}" a l'octet ${finding.byte} : ` +
           finding.text;
}

// The check's findings, errors first, each kind in the order the check gives them.
async function show_check(check, archive, current) {
    $('check').hidden = false;
    const list = $('findings');
    list.replaceChildren();
    say($('check-summary'), '');
    let findings;
    try {
        findings = await check();
    } catch (error) {
        if (current()) {
            say($('check-summary'), `Verification impossible : ${error_reason(error)}`, true);
        }
        return;
    }
    if (!current()) {
        return;
    }
    const label = state.label;
    const errors = findings.filter((f) => f.error);
    const remarks = findings.filter((f) => !f.error);
    for (const finding of [...errors, ...remarks]) {
        const item = document.createElement('li');
        item.className = finding.error ? 'error' : 'remark';
        item.textContent = finding_line(finding);
        list.append(item);
    }
    const plural = (n, word) => `${n} ${word}${n > 1 ? 's' : ''}`;
    say($('check-summary'),
        errors.length > 0
            ? `${label} : ${plural(errors.length, 'erreur')}, ${plural(remarks.length, 'remarque')}`
            : `${label} : aucune erreur, ${archive ? archive.totals.count : 0} fichiers, ` +
                  `${archive ? archive.totals.size : 0} octets` +
                  (remarks.length > 0 ? `, ${plural(remarks.length, 'remarque')}` : ''),
        errors.length > 0);
}

// ---- Preview --------------------------------------------------------------------------------

function starts_with(bytes, ...prefix) { return prefix.every((value, k) => bytes[k] === value); }

// The image type that the bytes begin as, among those a browser shows, or null.
function image_type(bytes) {
    if (starts_with(bytes, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a))
        return 'image/png';
    if (starts_with(bytes, 0xff, 0xd8, 0xff))
        return 'image/jpeg';
    if (starts_with(bytes, 0x47, 0x49, 0x46, 0x38))
        return 'image/gif';
    if (starts_with(bytes, 0x42, 0x4d) && bytes.length >= 26)
        return 'image/bmp';
    return null;
}

// Text, in code page 1252, is what holds no control byte but tab, line feed, carriage return,
// form feed and the DOS end of file.
function looks_like_text(bytes) {
    const end = Math.min(bytes.length, preview_bytes);
    for (let k = 0; k < end; ++k) {
        const b = bytes[k];
        if ((b < 0x20 && b !== 9 && b !== 10 && b !== 12 && b !== 13 && b !== 0x1a) || b === 0x7f) {
            return false;
        }
    }
    return true;
}

function hex_view(bytes) {
    const lines = [];
    const end = Math.min(bytes.length, preview_bytes);
    for (let at = 0; at < end; at += 16) {
        const row = bytes.subarray(at, Math.min(at + 16, end));
        const hex = Array.from(row, (b) => b.toString(16).toUpperCase().padStart(2, '0'));
        const shown =
            Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.'));
        lines.push(`${hex8(at)}  ${hex.join(' ').padEnd(47)}  ${shown.join('')}`);
    }
    const pre = document.createElement('pre');
    pre.className = 'hex';
    pre.textContent = lines.join('\n');
    return pre;
}

function text_view(bytes) {
    const pre = document.createElement('pre');
    pre.className = 'text';
    const end = Math.min(bytes.length, text_preview_bytes);
    pre.textContent = new TextDecoder('windows-1252').decode(bytes.subarray(0, end));
    return pre;
}

async function show_member(index) {
    const ticket = ++state.previews;
    const archive = state.archive;
    const member = archive.members[index];
    mark_shown(index);
    $('preview').hidden = false;
    $('preview-name').textContent = member.name;
    const body = $('preview-body');
    body.replaceChildren();
    say($('preview-state'), 'Lecture...');
    // Where the preview sits above the table, it is brought into view.
    if (getComputedStyle($('preview')).position !== 'sticky') {
        $('preview').scrollIntoView({block : 'nearest'});
    }
    const link = $('preview-download');
    link.hidden = true;
    if (state.preview_url) {
        URL.revokeObjectURL(state.preview_url);
        state.preview_url = null;
    }
    state.preview_member = null;
    // Only what the preview shows is read: the first bytes, or an image whole; the link reads
    // the member when it is followed.
    let bytes;
    try {
        bytes = await archive.read(member, {end : text_preview_bytes});
        if (image_type(bytes) && bytes.length < member.present &&
            member.present <= image_preview_bytes) {
            bytes = await archive.read(member);
        }
    } catch (error) {
        if (ticket !== state.previews) {
            return;
        }
        const failure = document.createElement('p');
        failure.className = 'failure';
        failure.textContent =
            `Lecture impossible du membre ${member.name} : ${error_reason(error)}`;
        body.append(failure);
        say($('preview-state'), '');
        return;
    }
    // A member chosen since, or another archive opened, has the preview now.
    if (archive !== state.archive || ticket !== state.previews) {
        return;
    }
    const type = bytes.length === member.present ? image_type(bytes) : null;
    state
        .preview_member = {archive, member, type : image_type(bytes) || 'application/octet-stream'};
    link.href = '#';
    link.textContent = `Telecharger ${download_name(member.name)} (${member.present} octets)`;
    link.hidden = false;
    if (type) {
        state.preview_url = URL.createObjectURL(new Blob([ bytes ], {type}));
        const image = document.createElement('img');
        image.alt = member.name;
        // A file that begins as an image but is not one is shown in hexadecimal instead.
        image.addEventListener('error', () => image.replaceWith(hex_view(bytes)), {once : true});
        image.src = state.preview_url;
        body.append(image);
        say($('preview-state'), '');
        return;
    }
    const text = looks_like_text(bytes);
    body.append(text ? text_view(bytes) : hex_view(bytes));
    const shown = Math.min(member.present, text ? text_preview_bytes : preview_bytes);
    say($('preview-state'),
        shown < member.present ? `Apercu des ${shown} premiers octets sur ${member.present}.` : '');
}

// Marks the row of the member in the preview (none: null).
function mark_shown(index) {
    const old = $('members').querySelector('tr.shown-row');
    if (old) {
        old.classList.remove('shown-row');
        old.removeAttribute('aria-current');
    }
    state.shown_index = index;
    const row = index === null ? null : $('members').querySelector(`tr[data-index="${index}"]`);
    if (row) {
        row.classList.add('shown-row');
        row.setAttribute('aria-current', 'true');
    }
}

// The member shown, read a piece at a time into a Blob, which the browser may keep on disk.
async function download_member() {
    const shown = state.preview_member;
    if (!shown || shown.archive !== state.archive) {
        return;
    }
    const {archive, member} = shown;
    let blob;
    try {
        // Typed as before, else Chromium names a download of no extension as text.
        blob = new Blob([ await new Response(archive.stream(member)).blob() ], {type : shown.type});
    } catch (error) {
        const failure = document.createElement('p');
        failure.className = 'failure';
        failure.textContent =
            `Lecture impossible du membre ${member.name} : ${error_reason(error)}`;
        $('preview-body').prepend(failure);
        return;
    }
    const url = URL.createObjectURL(blob);
    click_download(url, download_name(member.name));
    setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// ---- Zip downloads --------------------------------------------------------------------------

function click_download(url, name) {
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
}

// The download worker (download-worker.js), where the page is served: null from file://, or
// where the browser has none.
let download_worker = null;
function worker_ready() {
    if (download_worker === null) {
        download_worker = (async () => {
            if (location.protocol !== 'http:' && location.protocol !== 'https:' ||
                !navigator.serviceWorker) {
                return null;
            }
            try {
                await navigator.serviceWorker.register('download-worker.js');
                return (await navigator.serviceWorker.ready).active;
            } catch {
                return null;
            }
        })();
    }
    return download_worker;
}

// Saves a stream as a download named name: through the download worker, which hands it to the
// browser as it comes, or else as a Blob (which Chromium cannot make past about 2 GiB). Resolves
// once the stream has all gone.
async function save_stream(stream, name) {
    const worker = await worker_ready();
    if (!worker) {
        const blob = await new Response(stream).blob();
        const url = URL.createObjectURL(blob);
        click_download(url, name);
        setTimeout(() => URL.revokeObjectURL(url), 60000);
        return;
    }
    let done;
    let failed;
    const gone = new Promise((ok, no) => {
        done = ok;
        failed = no;
    });
    // The end, or the failure, of the stream is known here as it passes.
    const watched = stream.pipeThrough(new TransformStream({flush : () => done()}));
    const reader = watched.getReader();
    const passed = new ReadableStream({
        async pull(controller) {
            try {
                const {value, done : end} = await reader.read();
                if (end) {
                    controller.close();
                } else {
                    controller.enqueue(value);
                }
            } catch (error) {
                failed(error);
                controller.error(error);
            }
        },
        cancel(reason) {
            failed(new Error('telechargement annule'));
            reader.cancel(reason);
        }
    });
    const id = String(Math.random()).slice(2);
    const channel = new MessageChannel();
    const taken = new Promise((ok) => { channel.port1.onmessage = () => ok(); });
    worker.postMessage({id, name, stream : passed}, [ channel.port2, passed ]);
    await taken;
    const frame = document.createElement('iframe');
    frame.hidden = true;
    frame.src = `download-worker/file?id=${id}`;
    document.body.append(frame);
    try {
        await gone;
    } finally {
        setTimeout(() => frame.remove(), 1000);
    }
}

// The members, each streamed into a stored zip as it is read and the zip out of the page as it
// is made, so that only a piece of each is held here, whatever their sizes (Zip64 past 4 GiB).
// Members that sheaf -x refuses here or on the other system are left out, as either may unpack
// the zip, and listed with why; a cut one goes in with the bytes the file holds, said as the
// tool says it.
async function download_zip(indexes) {
    const archive = state.archive;
    const label = state.label;
    const all = indexes.map((i) => archive.members[i]);
    let anywhere;
    try {
        anywhere = await archive.refusedAnywhere();
    } catch (error) {
        say($('zip-status'), `Zip impossible : ${error_reason(error)}`, true);
        return;
    }
    const members = all.filter((m) => !anywhere[m.index] && !m.wrapped);
    const notes = $('zip-notes');
    notes.replaceChildren();
    const note = (text) => {
        const item = document.createElement('li');
        item.textContent = text;
        notes.append(item);
    };
    for (const m of all) {
        if (anywhere[m.index] || m.wrapped) {
            note(`${m.name} laisse de cote : ${member_state(m)}`);
        } else if (m.present < m.size) {
            note(`Fichier ${m.name} tronque : ${m.present} octets sur ${m.size} !!!`);
        }
    }
    if (members.length === 0) {
        say($('zip-status'), 'Aucun membre a telecharger.', true);
        return;
    }
    say($('zip-status'), `Zip de ${members.length} membres...`);
    // A zip cannot date a file before 1980: the members take the archive file's date, or now.
    const date = state.source_date ?? new Date();
    // Each member's stream is made when the zip comes to it.
    function* entries() {
        for (const member of members) {
            yield {
                name : member.name,
                input : archive.stream(member),
                size : member.present,
                lastModified : date
            };
        }
    }
    // The zip's size is known before it is made: what has gone of it is said as it goes, and
    // Annuler stops it there.
    const total = Number(predictLength(members.map((m) => ({name : m.name, size : m.present}))));
    const stop = new AbortController();
    state.zipping = stop;
    $('zip-cancel').hidden = false;
    let said = -1;
    const progress = new TransformStream({
        transform(chunk, controller) {
            if (stop.signal.aborted) {
                throw new Error('zip annule');
            }
            progress.sent += chunk.length;
            const percent = Math.floor((100 * progress.sent) / Math.max(total, 1));
            if (percent !== said) {
                said = percent;
                say($('zip-status'), `Zip de ${members.length} membres : ${percent} % (${
                                         progress.sent} octets sur ${total})`);
            }
            controller.enqueue(chunk);
        }
    });
    progress.sent = 0;
    try {
        const base = download_name(label).replace(/\.[^.]*$/, '') || 'archive';
        await save_stream(makeZip(entries()).pipeThrough(progress), `${base}.zip`);
        const left = all.length - members.length;
        say($('zip-status'), `${members.length} membres dans ${base}.zip` +
                                 (left > 0 ? ` (${left} refuses laisses de cote)` : ''));
    } catch (error) {
        say($('zip-status'),
            stop.signal.aborted ? 'Zip annule.' : `Zip impossible : ${error_reason(error)}`,
            !stop.signal.aborted);
    } finally {
        if (state.zipping === stop) {
            state.zipping = null;
            $('zip-cancel').hidden = true;
        }
    }
}

// ---- Changes --------------------------------------------------------------------------------

// A refusal of the writer, in the words of sheaf -c, -u and -d where they say the same thing.
function refusal_text(error, name) {
    switch (error && error.code) {
    case 'SHEAF_ENAME':
        return `Nom de membre refuse pour le fichier ${name} : ${
            error.refusal || error.message} !!!`;
    case 'SHEAF_EEXIST':
        return `Nom de membre en double : ${name} !!!`;
    case 'SHEAF_ENOTFOUND':
        return `Membre absent de l'archive : ${name} !!!`;
    case 'SHEAF_ETOOBIG':
        return error.limit === 1
                   ? `Trop de fichiers pour 65534 au plus : ${name} n'est pas ajoute !!!`
                   : `Archive trop grande : avec le fichier ${name}, les donnees finiraient ` +
                         "apres l'octet 4294967295 !!!";
    default:
        return `${name} : ${error_reason(error)}`;
    }
}

function change_line(text, refused = false) {
    const item = document.createElement('li');
    item.textContent = text;
    if (refused) {
        item.className = 'refused';
    }
    $('changes').append(item);
}

// A writer dropped gives back its own instance of the library, which nothing else frees. A
// start under way is dropped too: its writer, once made, is discarded.
function drop_writer() {
    ++state.writers;
    state.writer_starting = null;
    state.writer_changes = 0;
    if (state.writer) {
        state.writer.discard();
        state.writer = null;
    }
}

// Starts a writer, of the archive shown or of a new one, and shows it. Changes asked for while
// it is being made wait for it (writer_ready); a writer made for a start given up since is
// dropped, so that nothing is ever added to a writer that is not the one shown. Pending changes
// of the writer shown are dropped only when the user says so.
function start_writer(from_open) {
    if (state.writer && state.writer_changes > 0 &&
        !window.confirm(`Abandonner les changements de ${state.writer_label} ?`)) {
        return Promise.resolve(state.writer);
    }
    const said = $('edit-open-status');
    say(said, '');
    if (from_open && (state.opening || !state.archive)) {
        say(said, 'Changement impossible : l\'archive est encore en cours d\'ouverture.', true);
        return Promise.resolve(null);
    }
    drop_writer();
    const ticket = state.writers;
    const archive = state.archive;
    const label = from_open ? state.label : 'nouvelle.grp';
    $('changes').replaceChildren();
    say($('edit-status'), '');
    $('edit-download').hidden = true;
    const starting = (async () => {
        let writer;
        try {
            writer = from_open ? await archive.edit() : await sheaf.newArchive();
        } catch (error) {
            if (ticket === state.writers) {
                state.writer_starting = null;
                // Said beside the button that asked, as the box of changes stays hidden.
                say(from_open ? said : $('edit-new-status'),
                    `Changement impossible de ${label} : ${error_reason(error)}`, true);
                $('edit-box').hidden = true;
            }
            return null;
        }
        if (ticket !== state.writers) {
            writer.discard();
            return null;
        }
        state.writer_starting = null;
        state.writer = writer;
        state.writer_label = label;
        $('edit-what').textContent = from_open ? `Changements de ${label}` : 'Nouvelle archive';
        $('edit-box').hidden = false;
        $('add-files').focus();
        return writer;
    })();
    state.writer_starting = starting;
    return starting;
}

// Changes run one after another, in the order the user asked for them: two asked while the
// writer loads, or one whose file is still being read, would otherwise end, and be shown, in
// whichever order their calls finish.
function in_order(change) {
    const done = state.changes_before.then(change, change);
    state.changes_before = done.catch(() => {});
    return done;
}

// The writer that a change goes to: the one shown, the one being started, or a new archive's.
async function writer_ready() {
    if (state.writer) {
        return state.writer;
    }
    return state.writer_starting ?? start_writer(false);
}

// Adds the files in order; a refusal is shown beside its file and the others go on. The writer
// shown may change while the files are read: what is left is refused, not added elsewhere.
function add_files(files, refusals = []) {
    return in_order(() => add_files_now(files, refusals));
}

async function add_files_now(files, refusals) {
    const writer = await writer_ready();
    for (const {name, file} of files) {
        if (!writer || writer !== state.writer) {
            change_line(`Fichier ${name} non ajoute : le changement a ete abandonne !!!`, true);
            continue;
        }
        try {
            const before = writer.count;
            await writer.add(name, file);
            ++state.writer_changes;
            change_line(`${writer.count > before ? 'Ajout' : 'Remplacement'} fichier ${name}\t` +
                        `Taille: ${file.size} octets`);
        } catch (error) {
            change_line(refusal_text(error, name), true);
        }
    }
    for (const text of refusals) {
        change_line(text, true);
    }
}

function compare_bytes(a, b) {
    const x = new TextEncoder().encode(a);
    const y = new TextEncoder().encode(b);
    for (let k = 0; k < Math.min(x.length, y.length); ++k) {
        if (x[k] !== y[k])
            return x[k] - y[k];
    }
    return x.length - y.length;
}

// The files of a folder as sheaf -c packs a folder: those directly in it, in the byte order of
// their names; a folder inside it is refused, with the packer's words.
function folder_files(files) {
    const direct = [];
    const refusals = new Set();
    for (const file of files) {
        const parts = (file.webkitRelativePath || file.name).split('/');
        if (parts.length <= 2) {
            direct.push({name : file.name, file});
        } else {
            refusals.add(
                `Le dossier ${parts[0]} contient le dossier ${parts[1]} : une archive ne ` +
                'tient pas de dossier !!!');
        }
    }
    direct.sort((a, b) => compare_bytes(a.name, b.name));
    return {direct, refusals : [...refusals ]};
}

function read_entries(reader) {
    return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

// Dropped items: files as they come; a folder as folder_files says.
async function dropped_files(transfer) {
    const items = [...(transfer.items || []) ];
    const entries = items.map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null));
    if (entries.every((entry) => !entry || entry.isFile)) {
        return {
            direct : [...transfer.files ].map((file) => ({name : file.name, file})),
            refusals : []
        };
    }
    const direct = [];
    const refusals = [];
    for (let k = 0; k < entries.length; ++k) {
        const entry = entries[k];
        if (!entry || entry.isFile) {
            const file =
                transfer.files[k] || (entry && await new Promise((ok, no) => entry.file(ok, no)));
            if (file)
                direct.push({name : file.name, file});
            continue;
        }
        const inside = [];
        const reader = entry.createReader();
        for (let batch; (batch = await read_entries(reader)).length > 0;) {
            inside.push(...batch);
        }
        const files = [];
        for (const child of inside) {
            if (child.isFile) {
                files.push(
                    {name : child.name, file : await new Promise((ok, no) => child.file(ok, no))});
            } else {
                refusals.push(
                    `Le dossier ${entry.name} contient le dossier ${child.name} : une archive ` +
                    'ne tient pas de dossier !!!');
            }
        }
        files.sort((a, b) => compare_bytes(a.name, b.name));
        direct.push(...files);
    }
    return {direct, refusals};
}

async function finish_writer() {
    const writer = state.writer;
    if (!writer) {
        return;
    }
    // sheaf -c packs no archive of no member.
    if (state.writer_label === 'nouvelle.grp' && writer.count === 0) {
        say($('edit-status'), 'Il manque les fichiers a packer !!!', true);
        return;
    }
    // A second click while the archive is written finds no writer, rather than one finished.
    state.writer = null;
    state.writer_changes = 0;
    say($('edit-status'), 'Ecriture...');
    let blob;
    try {
        blob = await writer.finish();
        // Said written only once it reads back, to its last byte.
        if (blob.size > 0) {
            await blob.slice(blob.size - 1).arrayBuffer();
        }
    } catch (error) {
        say($('edit-status'),
            `Erreur d'ecriture du fichier ${state.writer_label} : ` +
                `${error_reason(error)} !!!`,
            true);
        return;
    }
    if (state.written_url) {
        URL.revokeObjectURL(state.written_url);
    }
    state.written_url = URL.createObjectURL(blob);
    const link = $('edit-download');
    link.href = state.written_url;
    link.download = download_name(state.writer_label);
    link.textContent = `Telecharger ${download_name(state.writer_label)} (${blob.size} octets)`;
    link.hidden = false;
    say($('edit-status'), `L'archive ${state.writer_label} est ecrite.`);
    // The archive written is the one shown from now on, to be checked and changed again.
    await open_source(blob, state.writer_label);
    link.focus();
}

// ---- Wiring ---------------------------------------------------------------------------------

function on_drop_zone(zone, handle) {
    zone.addEventListener('dragenter', (event) => {
        event.preventDefault();
        zone.classList.add('over');
    });
    zone.addEventListener('dragover', (event) => { event.preventDefault(); });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', (event) => {
        event.preventDefault();
        event.stopPropagation();
        zone.classList.remove('over');
        handle(event.dataTransfer);
    });
}

function wire() {
    $('pick').addEventListener('change', (event) => {
        const file = event.target.files[0];
        if (file)
            open_source(file, file.name);
    });
    on_drop_zone($('drop'), (transfer) => {
        const file = transfer.files[0];
        if (file)
            open_source(file, file.name);
    });
    // A file dropped anywhere else is not opened by the browser in place of the page.
    document.addEventListener('dragover', (event) => event.preventDefault());
    document.addEventListener('drop', (event) => event.preventDefault());
    $('url-form').addEventListener('submit', (event) => {
        event.preventDefault();
        const url = $('url').value.trim();
        if (url)
            open_source(url, url);
    });
    $('open-cancel').addEventListener('click', () => {
        stop_opening();
        say($('status'), 'Ouverture annulee.');
        $('url').focus();
    });
    $('filter').addEventListener('input', arrange);
    $('ignore-case').addEventListener('change', arrange);
    $('filter-form').addEventListener('submit', (event) => event.preventDefault());
    $('members').tHead.addEventListener('click', (event) => {
        const header = event.target.closest('th[data-key]');
        if (!header)
            return;
        const key = header.dataset.key;
        state.sort_up = state.sort_key === key ? !state.sort_up : true;
        state.sort_key = key;
        arrange();
        header.querySelector('button').focus();
    });
    $('members').addEventListener('click', (event) => {
        const row = event.target.closest('tbody tr');
        if (!row)
            return;
        const index = Number(row.dataset.index);
        if (event.target.matches('input[type=checkbox]')) {
            if (event.target.checked)
                state.chosen.add(index);
            else
                state.chosen.delete(index);
            row.classList.toggle('chosen-row', event.target.checked);
            show_chosen();
        } else if (event.target.closest('button')) {
            show_member(index);
        }
    });
    $('zip-cancel').addEventListener('click', () => state.zipping?.abort());
    $('choose-all').addEventListener('change', (event) => choose_all(event.target.checked));
    $('members').addEventListener('keydown', (event) => {
        if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'a') {
            event.preventDefault();
            choose_all(true);
        }
    });
    $('preview-close').addEventListener('click', () => {
        ++state.previews;
        $('preview').hidden = true;
        const row = $('members').querySelector('tr.shown-row button');
        mark_shown(null);
        row?.focus();
    });
    $('preview-download').addEventListener('click', (event) => {
        event.preventDefault();
        download_member();
    });
    $('zip-chosen')
        .addEventListener('click', () => download_zip([...state.chosen ].sort((a, b) => a - b)));
    $('zip-all').addEventListener('click',
                                  () => download_zip(state.archive.members.map((_, i) => i)));
    $('edit-open').addEventListener('click', () => start_writer(true));
    $('edit-new').addEventListener('click', () => start_writer(false));
    $('add-files').addEventListener('change', async (event) => {
        await add_files([...event.target.files ].map((file) => ({name : file.name, file})));
        event.target.value = '';
    });
    $('add-folder').addEventListener('change', async (event) => {
        const {direct, refusals} = folder_files([...event.target.files ]);
        await add_files(direct, refusals);
        event.target.value = '';
    });
    on_drop_zone($('edit-drop'), async (transfer) => {
        const {direct, refusals} = await dropped_files(transfer);
        await add_files(direct, refusals);
    });
    $('remove-form').addEventListener('submit', async (event) => {
        event.preventDefault();
        const name = $('remove-name').value;
        if (name === '')
            return;
        await in_order(async () => {
            const writer = await writer_ready();
            if (!writer || writer !== state.writer)
                return;
            try {
                await writer.remove(name);
                ++state.writer_changes;
                change_line(`Suppression fichier ${name}`);
                if ($('remove-name').value === name)
                    $('remove-name').value = '';
            } catch (error) {
                change_line(refusal_text(error, name), true);
            }
        });
    });
    $('rename-form').addEventListener('submit', async (event) => {
        event.preventDefault();
        const from = $('rename-old').value;
        const to = $('rename-new').value;
        if (from === '' || to === '')
            return;
        await in_order(async () => {
            const writer = await writer_ready();
            if (!writer || writer !== state.writer)
                return;
            try {
                await writer.rename(from, to);
                ++state.writer_changes;
                change_line(`Renommage fichier ${from} en ${to}`);
                $('rename-old').value = '';
                $('rename-new').value = '';
            } catch (error) {
                change_line(refusal_text(error, error.code === 'SHEAF_ENOTFOUND' ? from : to),
                            true);
            }
        });
    });
    $('edit-finish').addEventListener('click', finish_writer);
    $('edit-cancel').addEventListener('click', () => {
        drop_writer();
        $('edit-box').hidden = true;
        $('changes').replaceChildren();
        $('edit-new').focus();
    });
    document.body.dataset.ready = 'true';
}

wire();
