// The performance card's figures: the kept samples and the rates between the last two.

import type { PerformanceSample } from './shell/types';

export const SAMPLE_INTERVAL_MS = 3000;
export const SAMPLES_KEPT = 32;

export function keepSample(samples: PerformanceSample[], sample: PerformanceSample): PerformanceSample[] {
  return [...samples, sample].slice(-SAMPLES_KEPT);
}

function rateText(perSecond: number): string {
  return perSecond >= 10 ? `${Math.round(perSecond)}/s` : `${perSecond.toFixed(1)}/s`;
}

function rateBetween(samples: PerformanceSample[], counter: 'transportPackets' | 'inputEvents'): string {
  if (samples.length < 2) return '--';
  const last = samples[samples.length - 1];
  const previous = samples[samples.length - 2];
  const seconds = Math.max((last.timestampMs - previous.timestampMs) / 1000, 0.001);
  return rateText(Math.max(0, (last[counter] - previous[counter]) / seconds));
}

export interface PerformanceFigures {
  cpu: string;
  memory: string;
  packets: string;
  inputRate: string;
  clipboardPackets: string;
}

export function performanceFigures(samples: PerformanceSample[]): PerformanceFigures {
  const last = samples.at(-1);
  return {
    cpu: last ? `${Math.round(last.appCpuPercent)}%` : '--',
    memory: last ? `${Math.round(last.appMemoryMb)} MB` : '--',
    packets: rateBetween(samples, 'transportPackets'),
    inputRate: rateBetween(samples, 'inputEvents'),
    clipboardPackets: last ? String(last.clipboardPackets) : '--',
  };
}

// A bar's height in percent of the chart.
export const barHeight = (sample: PerformanceSample) => Math.min(100, Math.max(6, sample.appCpuPercent));
