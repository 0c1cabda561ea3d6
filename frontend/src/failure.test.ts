import { describe, expect, it } from 'vitest';
import { fullFailureText, shortFailureText } from './failure';
import { offersRelaunch } from './frame/ErrorDialog';

const FALLBACK = 'fallback';

describe('failure texts', () => {
  it.each<[string, unknown, string, string]>([
    ['page error', new Error('Direct peer probing is desktop only.'), 'Direct peer probing is desktop only.', 'Direct peer probing is desktop only.'],
    ['page error with a blank message', new Error('  '), '  ', FALLBACK],
    ['backend text', 'failed to bind any UDP transport port: busy', FALLBACK, 'failed to bind any UDP transport port: busy'],
    ['blank backend text', '   ', FALLBACK, FALLBACK],
    ['object', { code: 7 }, FALLBACK, '{"code":7}'],
    ['number', 42, FALLBACK, '42'],
    ['null', null, FALLBACK, FALLBACK],
    ['undefined', undefined, FALLBACK, FALLBACK],
    ['a value JSON cannot write', 10n, FALLBACK, FALLBACK],
  ])('%s', (_name, failure, short, full) => {
    expect(shortFailureText(failure, FALLBACK)).toBe(short);
    expect(fullFailureText(failure, FALLBACK)).toBe(full);
  });

  it.each([
    ['请在系统设置中允许辅助功能权限', true],
    ['需要输入监控权限', true],
    ['grant Accessibility access', true],
    ['allow Input Monitoring for Velto', true],
    ['accessibility (lower case)', false],
    ['failed to start capture', false],
  ])('relaunch offered for %j: %j', (message, offered) => {
    expect(offersRelaunch(message)).toBe(offered);
  });
});
