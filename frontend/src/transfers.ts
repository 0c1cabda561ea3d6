// Texts and figures of the devices view and of file sending: screen counts, byte sizes, the send
// summary, the pairing code field, re-pair hosts and the transfer toasts.

import type { FileTransferProgress, Language, SendFilesResult } from './shell/types';
import type { TextTable } from './texts';

export function screenCountLabel(count: number, language: Language): string {
  if (language === 'en') return `${count} ${count === 1 ? 'screen' : 'screens'}`;
  return `${count} 屏`;
}

const UNITS: [number, string][] = [
  [1_073_741_824, 'GiB'],
  [1_048_576, 'MiB'],
  [1_024, 'KiB'],
];

export function formatByteSize(bytes: number): string {
  for (const [size, unit] of UNITS) {
    if (bytes >= size) return `${(bytes / size).toFixed(1)} ${unit}`;
  }
  return `${bytes} B`;
}

export function sendSummaryText(t: TextTable, language: Language, result: SendFilesResult): string {
  const size = formatByteSize(result.byteCount);
  if (language === 'en') {
    const files = result.fileCount === 1 ? 'file' : 'files';
    return `${t.devices.fileTransferSent} ${result.fileCount} ${files} to ${result.targetName} · ${size}`;
  }
  return `${result.fileCount} 个文件${t.devices.fileTransferSent}到 ${result.targetName} · ${size}`;
}

// The code field keeps the decimal digits of what is typed, at most six.
export function pairingCodeDigits(value: string): string {
  return value.replace(/[^0-9]/g, '').slice(0, 6);
}

// A saved device's host may hold a name and an address as "name/address": re-pair asks the address.
export function repairHost(host: string): string {
  const slash = host.lastIndexOf('/');
  return (slash >= 0 ? host.slice(slash + 1) : host).trim();
}

export interface ToastView {
  percent: number;
  failed: boolean;
  status: string;
  detail: string;
}

export function toastView(t: TextTable, transfer: FileTransferProgress): ToastView {
  const failed = typeof transfer.error === 'string' && transfer.error !== '';
  let percent: number;
  if (transfer.totalBytes > 0) percent = Math.min(100, Math.round((transfer.sentBytes / transfer.totalBytes) * 100));
  else percent = transfer.done && !failed ? 100 : 0;
  let status = failed
    ? t.devices.fileTransferFailed
    : transfer.done
      ? t.devices.fileTransferSent
      : t.devices.fileTransferSending;
  if (transfer.fileCount > 1) status += ` (${transfer.fileIndex}/${transfer.fileCount})`;
  const detail = failed
    ? (transfer.error as string)
    : `${formatByteSize(transfer.sentBytes)} / ${formatByteSize(transfer.totalBytes)} · ${transfer.targetName}`;
  return { percent, failed, status, detail };
}

// Newest first: transfer ids begin with the time.
export function sortedTransfers(transfers: Record<string, FileTransferProgress>): FileTransferProgress[] {
  return Object.values(transfers).sort((a, b) => (a.transferId < b.transferId ? 1 : a.transferId > b.transferId ? -1 : 0));
}
