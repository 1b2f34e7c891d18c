// Stores persisted through zustand's `persist` as {state, version 0} under their key, through the
// page's safe storage. What a store reads back is checked field by field: unreadable text starts
// the store from its defaults, a field of the wrong kind takes its default while the other fields
// are kept, and list entries that are not objects are left out, each with a warning naming the
// key. A broken value never throws into a screen.
import { create, type StateCreator, type StoreApi, type UseBoundStore } from "zustand";
import { persist, type PersistOptions, type PersistStorage, type StorageValue } from "zustand/middleware";
import { readKey, safePersistStorage } from "../storage/safeStorage";

// Besides the plain kinds, a list may name the reader of its entries (an entry it answers null for
// is left out) and an object the reader that fills its missing fields.
export type FieldKind =
  | "objectList"
  | "textList"
  | "object"
  | "boolean"
  | "numberOrNull"
  | "textOrNull"
  | { entries: (entry: Record<string, unknown>) => unknown }
  | { record: (value: Record<string, unknown>) => unknown };

export type Schema<D> = { readonly [K in keyof D]: FieldKind };

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function warn(key: string, what: string): void {
  console.warn(`[storage] "${key}": ${what}`);
}

const KIND_TEXT: Record<Extract<FieldKind, string>, string> = {
  objectList: "a list",
  textList: "a list",
  object: "an object",
  boolean: "true or false",
  numberOrNull: "a number",
  textOrNull: "a text",
};

const INVALID = Symbol("invalid");

function kindText(kind: FieldKind): string {
  if (typeof kind === "string") return KIND_TEXT[kind];
  return "entries" in kind ? "a list" : "an object";
}

function checkField(key: string, field: string, kind: FieldKind, value: unknown): unknown {
  if (typeof kind !== "string") {
    if ("record" in kind) return isPlainObject(value) ? kind.record(value) : INVALID;
    if (!Array.isArray(value)) return INVALID;
    const kept = value.filter(isPlainObject).map(kind.entries).filter((e) => e !== null);
    if (kept.length !== value.length) warn(key, `left out ${value.length - kept.length} unreadable entries of "${field}"`);
    return kept;
  }
  switch (kind) {
    case "objectList": {
      if (!Array.isArray(value)) return INVALID;
      const kept = value.filter(isPlainObject);
      if (kept.length !== value.length) warn(key, `left out ${value.length - kept.length} entries of "${field}" that are not objects`);
      return kept;
    }
    case "textList": {
      if (!Array.isArray(value)) return INVALID;
      const kept = value.filter((v): v is string => typeof v === "string");
      if (kept.length !== value.length) warn(key, `left out ${value.length - kept.length} entries of "${field}" that are not texts`);
      return kept;
    }
    case "object":
      return isPlainObject(value) ? value : INVALID;
    case "boolean":
      return typeof value === "boolean" ? value : INVALID;
    case "numberOrNull":
      return value === null || (typeof value === "number" && Number.isFinite(value)) ? value : INVALID;
    case "textOrNull":
      return value === null || typeof value === "string" ? value : INVALID;
  }
}

// The stored fields over the defaults, one by one; fields the store does not know are dropped.
export function mergeStored<D extends object>(key: string, schema: Schema<D>, stored: unknown, current: D): D {
  if (stored === undefined) return current;
  if (!isPlainObject(stored)) {
    warn(key, "stored state is not an object; starting from defaults");
    return current;
  }
  const out: Record<string, unknown> = { ...(current as Record<string, unknown>) };
  for (const field of Object.keys(schema) as (keyof D & string)[]) {
    if (!(field in stored)) continue;
    const value = checkField(key, field, schema[field], stored[field]);
    if (value === INVALID) warn(key, `"${field}" is not ${kindText(schema[field])}; using its default`);
    else out[field] = value;
  }
  return out as D;
}

function envelopeStorage<S>(key: string): PersistStorage<S> {
  const base = safePersistStorage<S>();
  return {
    getItem(name) {
      const text = readKey(name);
      if (text === null) return null;
      let value: unknown;
      try {
        value = JSON.parse(text);
      } catch {
        warn(key, "stored text is not JSON; starting from defaults");
        return null;
      }
      if (!isPlainObject(value) || !isPlainObject(value.state)) {
        warn(key, "stored value is not a {state, version} record; starting from defaults");
        return null;
      }
      return value as unknown as StorageValue<S>;
    },
    setItem: base.setItem,
    removeItem: base.removeItem,
  };
}

// A store whose data fields (those of `schema`) are written after every change and read back,
// synchronously, when it is created.
export function createPersistedStore<D extends object, S extends D>(
  key: string,
  schema: Schema<D>,
  creator: StateCreator<S, [["zustand/persist", unknown]], []>,
): UseBoundStore<StoreApi<S>> {
  const fields = Object.keys(schema);
  const options: PersistOptions<S, D> = {
    name: key,
    version: 0,
    storage: envelopeStorage<D>(key),
    partialize: (state) => Object.fromEntries(fields.map((f) => [f, (state as Record<string, unknown>)[f]])) as D,
    // A record written by another version is read like one of ours: its fields are checked anyway.
    migrate: (stored) => stored as D,
    merge: (stored, current) => mergeStored(key, schema, stored, current as D) as S,
  };
  return create<S>()(persist(creator, options));
}
