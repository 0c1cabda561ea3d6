import { fireEvent, render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { PortField } from './PortField';

function field(port = 47833) {
  const onCommit = vi.fn();
  const view = render(<PortField id="port" port={port} placeholder="1024-65535" onCommit={onCommit} />);
  const input = view.container.querySelector('input') as HTMLInputElement;
  const type = (text: string) => {
    input.value = '';
    fireEvent.input(input);
    for (let end = 1; end <= text.length; end += 1) {
      input.value = text.slice(0, end);
      fireEvent.input(input);
    }
  };
  return { onCommit, input, type, view };
}

describe('port field', () => {
  it('stores a port typed digit by digit once, on blur', () => {
    const { onCommit, input, type } = field();
    type('5000');
    expect(onCommit).not.toHaveBeenCalled();
    expect(input.value).toBe('5000');
    fireEvent.blur(input);
    expect(onCommit.mock.calls).toEqual([['5000']]);
    fireEvent.blur(input);
    expect(onCommit).toHaveBeenCalledTimes(1);
  });

  it('stores on Enter, and nothing on a blur without typing', () => {
    const { onCommit, input, type } = field();
    fireEvent.blur(input);
    expect(onCommit).not.toHaveBeenCalled();
    type('2000');
    fireEvent.keyDown(input, { key: '5' });
    expect(onCommit).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onCommit.mock.calls).toEqual([['2000']]);
  });

  it('shows the stored port again when it changes after a commit', () => {
    const { input, type, view } = field();
    type('4');
    fireEvent.blur(input);
    view.rerender(<PortField id="port" port={1024} placeholder="" onCommit={() => {}} />);
    expect(input.value).toBe('1024');
  });
});
