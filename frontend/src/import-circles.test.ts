// The page's modules import one another in one direction: no circle, type-only imports included
// (the bundler drops those, so only this check sees them).

import { parseSync } from 'vite';
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob<string>('./**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });

// Every module named by an import or export declaration, an import() call or an import('...') type.
function specifiersIn(file: string, source: string): string[] {
  const found: string[] = [];
  const visit = (node: unknown): void => {
    if (Array.isArray(node)) return node.forEach(visit);
    if (node === null || typeof node !== 'object') return;
    const record = node as { type?: unknown; source?: { type?: unknown; value?: unknown } };
    if (record.source?.type === 'Literal' && typeof record.source.value === 'string') found.push(record.source.value);
    Object.values(record).forEach(visit);
  };
  const parsed = parseSync(file, source);
  if (parsed.errors.length > 0) throw new Error(`${file}: ${parsed.errors[0].message}`);
  visit(parsed.program);
  return found;
}

function resolve(from: string, specifier: string, files: Set<string>): string | null {
  if (!specifier.startsWith('.')) return null;
  const parts = from.split('/').slice(0, -1);
  for (const part of specifier.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.') parts.push(part);
  }
  const base = parts.join('/');
  const candidates = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`];
  return candidates.find((candidate) => files.has(candidate)) ?? null;
}

// Each circle found, as the chain of files that closes it ("a -> b -> a").
function importCircles(sourcesByFile: Record<string, string>): string[] {
  const files = new Set(Object.keys(sourcesByFile));
  const edges = new Map<string, string[]>();
  for (const file of files) {
    const targets = specifiersIn(file, sourcesByFile[file]).map((specifier) => resolve(file, specifier, files));
    edges.set(file, [...new Set(targets.filter((target): target is string => target !== null))]);
  }
  const circles: string[] = [];
  const done = new Set<string>();
  const path: string[] = [];
  const walk = (file: string): void => {
    path.push(file);
    for (const target of edges.get(file) ?? []) {
      const open = path.indexOf(target);
      if (open >= 0) circles.push([...path.slice(open), target].join(' -> '));
      else if (!done.has(target)) walk(target);
    }
    path.pop();
    done.add(file);
  };
  [...files].sort().forEach((file) => done.has(file) || walk(file));
  return circles;
}

describe('import circles', () => {
  it.each([
    ['a type-only import back', { './a.ts': "import { b } from './b';", './b.ts': "import type { A } from './a';" }, ['./a.ts -> ./b.ts -> ./a.ts']],
    ['a type re-export through a folder', { './a.tsx': "export type { B } from './c';", './c/index.ts': "import type { A } from '../a';" }, ['./a.tsx -> ./c/index.ts -> ./a.tsx']],
    ['an import() type', { './a.ts': "import './b';", './b.ts': "type A = typeof import('./a');" }, ['./a.ts -> ./b.ts -> ./a.ts']],
    ['one direction only', { './a.ts': "import type { B } from './b'; import 'preact';", './b.ts': "const text = \"import './a'\";" }, []],
  ])('finds %s', (_name, files, expected) => {
    expect(importCircles(files)).toEqual(expected);
  });

  it('finds none among the page modules', () => {
    expect(Object.keys(sources)).toContain('./App.tsx');
    expect(importCircles(sources)).toEqual([]);
  });
});
