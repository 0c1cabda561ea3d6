import type { ComponentChildren } from 'preact';

export function PageHeading(props: { eyebrow: string; title: string; subtitle?: string; children?: ComponentChildren }) {
  return (
    <div class="page-heading">
      <div>
        <div class="eyebrow">{props.eyebrow}</div>
        <h2>{props.title}</h2>
        {props.subtitle ? <p class="muted">{props.subtitle}</p> : null}
      </div>
      {props.children}
    </div>
  );
}
