import { describe, expect, it } from 'vitest';
import { applyPortEdit } from './port';
import { previewLayout } from './shell/preview';

describe('port edit', () => {
  it.each<[string | number, number, number]>([
    ['2000', 2000, 2001],
    ['4', 1024, 1025],
    ['', 1024, 1025],
    ['65535', 65535, 65535],
    ['70000', 65535, 65535],
    ['47833.6', 47834, 47835],
    ['abc', 47833, 47834],
    [Number.NaN, 47833, 47834],
    [Number.POSITIVE_INFINITY, 47833, 47834],
    ['-5', 1024, 1025],
  ])('field %j stores %i and QUIC %i, fixed', (value, port, quic) => {
    const layout = { ...previewLayout(), transportPortMode: 'auto' as const };
    const edited = applyPortEdit(layout, value);
    expect([edited.transportPort, edited.quicPort, edited.transportPortMode]).toEqual([port, quic, 'fixed']);
    expect(layout.transportPortMode).toBe('auto');
  });
});
