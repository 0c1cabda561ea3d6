import { describe, expect, it } from 'vitest';
import { barHeight, keepSample, performanceFigures } from './performance';
import type { PerformanceSample } from './shell/types';

const sample = (timestampMs: number, extra: Partial<PerformanceSample> = {}): PerformanceSample => ({
  timestampMs,
  appCpuPercent: 12.4,
  appMemoryMb: 80.6,
  transportPackets: 0,
  inputEvents: 0,
  clipboardPackets: 3,
  ...extra,
});

describe('performance figures', () => {
  it('keeps the newest 32 of 33 samples', () => {
    let samples: PerformanceSample[] = [];
    for (let i = 0; i < 33; i += 1) samples = keepSample(samples, sample(i));
    expect(samples.map((s) => s.timestampMs)).toEqual(Array.from({ length: 32 }, (_, i) => i + 1));
  });

  it('reads -- without the samples a figure needs', () => {
    expect(performanceFigures([])).toEqual({ cpu: '--', memory: '--', packets: '--', inputRate: '--', clipboardPackets: '--' });
    expect(performanceFigures([sample(0)])).toEqual({
      cpu: '12%',
      memory: '81 MB',
      packets: '--',
      inputRate: '--',
      clipboardPackets: '3',
    });
  });

  it.each<[number, number, string]>([
    [3000, 30, '10/s'],
    [3000, 29, '9.7/s'],
    [3000, -5, '0.0/s'],
    [0, 2, '2000/s'],
    [9000, 1000, '111/s'],
  ])('over %i ms a counter step of %i reads %s', (ms, step, text) => {
    const figures = performanceFigures([
      sample(1000, { transportPackets: 100, inputEvents: 100 }),
      sample(1000 + ms, { transportPackets: 100 + step, inputEvents: 100 + step }),
    ]);
    expect([figures.packets, figures.inputRate]).toEqual([text, text]);
  });

  it.each<[number, number]>([
    [0, 6],
    [50, 50],
    [180, 100],
  ])('a CPU of %i %% draws a bar of %i %%', (cpu, height) => {
    expect(barHeight(sample(0, { appCpuPercent: cpu }))).toBe(height);
  });
});
