// How a failure becomes the text the page shows. A failure is either an Error raised inside the page
// or what the program (or the updater) answered: usually its error text.

// The short rule: the page's own error message, else the action's fallback text. The program's
// text is not shown under this rule.
export function shortFailureText(failure: unknown, fallback: string): string {
  if (failure instanceof Error) return failure.message;
  return fallback;
}

// The full rule: the page's own error message when not blank; else the failure itself when it is a
// text that is not blank; else the failure written as JSON unless that gives nothing or "null";
// else the fallback text.
export function fullFailureText(failure: unknown, fallback: string): string {
  if (failure instanceof Error) {
    if (failure.message.trim() !== '') return failure.message;
    return fallback;
  }
  if (typeof failure === 'string') return failure.trim() !== '' ? failure : fallback;
  let json: string | undefined;
  try {
    json = JSON.stringify(failure);
  } catch {
    json = undefined;
  }
  if (json && json !== 'null') return json;
  return fallback;
}
