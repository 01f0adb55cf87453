// The types of sheaf.mjs (README.md says what each call does).

export type Source = Blob | Uint8Array | ArrayBuffer | string | URL;

export interface SheafError extends Error {
  code: string;
  status: number;
  finding?: number;
  entry?: number;
  findingText?: string;
  memberName?: string;
  refusal?: string;
  limit?: number;
  httpStatus?: number;
  unreached?: boolean;
}

export interface Refusal {
  code: 'SHEAF_ENAME' | 'SHEAF_ETOOBIG' | 'SHEAF_EDAMAGED';
  text: string;
}

export interface Member {
  readonly index: number;
  readonly entry: number;
  readonly name: string;
  readonly nameBytes: Uint8Array;
  readonly offset: number;
  readonly size: number;
  readonly present: number;
  readonly refused: Refusal | null;
  readonly wrapped: boolean;
}

export interface Totals {
  readonly fileSize: number;
  readonly entries: number;
  readonly count: number;
  readonly size: number;
}

export interface Finding {
  code: number;
  error: boolean;
  entry: number | null;
  byte: number;
  text: string;
  name: string | null;
  nameBytes: Uint8Array | null;
}

export type Findings = Finding[] & { errors: number };

export interface Range {
  start?: number;
  end?: number;
}

/** A member, its index, or its name (the last member of that name, as sheaf -x writes it). */
export type MemberRef = Member | number | string;

export interface Archive {
  readonly members: Member[];
  readonly totals: Totals;
  read(member: MemberRef, range?: Range): Promise<Uint8Array>;
  stream(member: MemberRef, range?: Range): ReadableStream<Uint8Array>;
  check(): Promise<Findings>;
  refusedAnywhere(): Promise<ReadonlyArray<Refusal | null>>;
  select(names?: string[], options?: { excludes?: string[]; ignoreCase?: boolean }):
    Member[] & { unchosen: string[] };
  matches(pattern: string, name: string, options?: { ignoreCase?: boolean }): boolean;
  edit(): Promise<Writer>;
  close(): Promise<void>;
}

export interface Writer {
  add(name: string, bytes: Uint8Array | ArrayBuffer | Blob): number;
  remove(name: string): void;
  rename(oldName: string, newName: string): void;
  readonly names: string[];
  readonly count: number;
  finish(): Promise<Blob>;
  discard(): void;
}

export function openArchive(source: Source, options?: RequestInit): Promise<Archive>;
export function checkArchive(source: Source, options?: RequestInit): Promise<Findings>;
export function newArchive(): Promise<Writer>;
export function decodeName(bytes: Uint8Array): string;
export function encodeName(text: string): Uint8Array | null;
export function statusName(status: number): string;
/** Resolves to the size of the library's WebAssembly memory now, in bytes. */
export function memoryBytes(): Promise<number>;
