import { describe, expect, it } from 'vitest';
import {
  formatByteSize,
  pairingCodeDigits,
  repairHost,
  screenCountLabel,
  sendSummaryText,
  sortedTransfers,
  toastView,
} from './transfers';
import { cn } from './texts/cn';
import { en } from './texts/en';
import type { FileTransferProgress } from './shell/types';

describe('device texts', () => {
  it.each<[number, string]>([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [1_048_576, '1.0 MiB'],
    [1_610_612_736, '1.5 GiB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatByteSize(bytes)).toBe(text);
  });

  it('counts screens and sums a send in each language', () => {
    expect([screenCountLabel(1, 'en'), screenCountLabel(2, 'en'), screenCountLabel(2, 'cn')]).toEqual([
      '1 screen',
      '2 screens',
      '2 屏',
    ]);
    const result = { targetName: 'Desk', fileCount: 3, byteCount: 1536 };
    expect(sendSummaryText(cn, 'cn', result)).toBe('3 个文件已发送到 Desk · 1.5 KiB');
    expect(sendSummaryText(en, 'en', result)).toBe('Sent 3 files to Desk · 1.5 KiB');
    expect(sendSummaryText(en, 'en', { ...result, fileCount: 1 })).toBe('Sent 1 file to Desk · 1.5 KiB');
  });

  it.each<[string, string]>([
    ['12 34a56', '123456'],
    ['1234567', '123456'],
    ['abc', ''],
  ])('the code field keeps %j as %j', (typed, kept) => {
    expect(pairingCodeDigits(typed)).toBe(kept);
  });

  it.each<[string, string]>([
    ['desk.local/192.0.2.7', '192.0.2.7'],
    [' 192.0.2.7 ', '192.0.2.7'],
    ['a/b/ 192.0.2.9 ', '192.0.2.9'],
    ['desk/', ''],
  ])('re-pair of host %j asks %j', (host, asked) => {
    expect(repairHost(host)).toBe(asked);
  });
});

describe('transfer toasts', () => {
  const base: FileTransferProgress = {
    transferId: '1700-a',
    fileName: 'a.txt',
    targetName: 'Desk',
    sentBytes: 512,
    totalBytes: 2048,
    fileIndex: 1,
    fileCount: 3,
    done: false,
    error: null,
  };
  it.each<[string, Partial<FileTransferProgress>, number, string, string]>([
    ['sending', {}, 25, 'Sending (1/3)', '512 B / 2.0 KiB · Desk'],
    ['sent', { sentBytes: 2048, done: true, fileIndex: 3 }, 100, 'Sent (3/3)', '2.0 KiB / 2.0 KiB · Desk'],
    ['an empty file sent', { sentBytes: 0, totalBytes: 0, done: true, fileCount: 1 }, 100, 'Sent', '0 B / 0 B · Desk'],
    ['failed', { done: true, error: 'disk full' }, 25, 'Failed (1/3)', 'disk full'],
    ['an empty file failed', { totalBytes: 0, sentBytes: 0, done: true, error: 'refused' }, 0, 'Failed (1/3)', 'refused'],
  ])('%s', (_name, change, percent, status, detail) => {
    const view = toastView(en, { ...base, ...change });
    expect([view.percent, view.status, view.detail]).toEqual([percent, status, detail]);
  });

  it('lists the newest first', () => {
    const list = sortedTransfers({ a: { ...base, transferId: '1700-a' }, b: { ...base, transferId: '1800-b' } });
    expect(list.map((entry) => entry.transferId)).toEqual(['1800-b', '1700-a']);
  });
});
