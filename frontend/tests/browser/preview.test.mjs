// The page in a plain browser (no program): preview answers, onboarding, roles, language and theme.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { artifactsDir, loopbackContext, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();

async function openPreview(contextOptions = {}, { paused = false } = {}) {
  const context = await loopbackContext(shared.browser, shared.server.url, { viewport: { width: 1280, height: 820 }, ...contextOptions });
  const page = await context.newPage();
  if (paused) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  await page.goto(shared.server.url);
  return { context, page };
}

const tabNames = (page) => page.locator('nav[aria-label="velto sections"] button').allTextContents();

describe('browser preview', () => {
  it('goes from loading to the onboarding, and a server gets the three tabs, starting on the layout', async () => {
    // With the clock held, the first request has not been made yet: the loading screen shows.
    const { context, page } = await openPreview({}, { paused: true });
    await page.getByText('正在载入 Velto').waitFor();
    assert.equal(await page.locator('.app-root').getAttribute('data-screen'), 'loading');
    await page.clock.resume();
    await page.getByText('选择这台设备的工作模式').waitFor();
    assert.equal(await page.locator('.app-root').getAttribute('class').then((c) => c.includes('onboarding-shell')), true);
    assert.equal(await page.locator('nav').count(), 0);

    await page.locator('.role-card[data-role="server"]').click();
    await page.locator('nav[aria-label="velto sections"]').waitFor();
    assert.deepEqual(await tabNames(page), ['布局', '设备', '设置']);
    assert.equal(await page.locator('.tab.active').textContent(), '布局');
    assert.equal(await page.locator('[data-view="layout"]').count(), 1);
    assert.equal(await page.locator('.brand-subtitle').textContent(), '服务端 · 已停止 · 0/0 在线');

    await page.getByRole('button', { name: '设备', exact: true }).click();
    assert.equal(await page.locator('[data-view="devices"]').count(), 1);

    // The status poll loads the layout the preview saved, so the choice stays.
    await page.clock.runFor(4000);
    await page.evaluate(() => 0);
    assert.deepEqual(await tabNames(page), ['布局', '设备', '设置']);
    await context.close();
  });

  it('shows a client only the settings, and switches the whole page to English at once', async () => {
    const { context, page } = await openPreview();
    await page.locator('.role-card[data-role="client"]').click();
    await page.locator('[data-view="settings"]').waitFor();
    assert.deepEqual(await tabNames(page), ['设置']);
    assert.equal(await page.locator('.brand-subtitle').textContent(), '客户端 · 已停止 · 当前未配对');

    await page.getByRole('button', { name: 'en English' }).click();
    await page.getByRole('button', { name: 'Settings', exact: true }).waitFor();
    assert.equal(await page.locator('.brand-subtitle').textContent(), 'Client · Stopped · Not paired');
    assert.equal(await page.getByRole('button', { name: 'Start', exact: true }).count(), 1);
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');

    // The role switch of the settings goes back to a server with its three tabs.
    await page.getByRole('button', { name: 'Server', exact: true }).click();
    await page.getByRole('button', { name: 'Layout', exact: true }).waitFor();
    assert.deepEqual(await tabNames(page), ['Layout', 'Devices', 'Settings']);
    await context.close();
  });

  for (const theme of ['dark', 'light']) {
    it(`follows prefers-color-scheme: ${theme}`, async () => {
      const { context, page } = await openPreview({ colorScheme: theme });
      await page.locator('.role-card[data-role="server"]').click();
      await page.locator('nav[aria-label="velto sections"]').waitFor();
      const root = page.locator('.app-root');
      assert.match(await root.getAttribute('class'), new RegExp(`\\btheme-${theme}\\b`));
      assert.equal(await page.locator('html').getAttribute('data-theme'), theme);
      const background = await root.evaluate((element) => getComputedStyle(element).backgroundColor);
      assert.equal(background, theme === 'dark' ? 'rgb(24, 24, 27)' : 'rgb(242, 245, 250)');
      // Linux draws the page's own title bar, as Windows does.
      assert.equal(await page.getByRole('button', { name: '隐藏' }).count(), 1);
      mkdirSync(artifactsDir, { recursive: true });
      await page.screenshot({ path: join(artifactsDir, `velto-${theme}.png`) });
      // Each view drawn in this theme, for a look by eye.
      assert.ok((await page.locator('.layout-board').boundingBox()).height >= 420);
      for (const [tab, name] of [['devices', '设备'], ['settings', '设置']]) {
        await page.locator('.tab', { hasText: name }).click();
        await page.locator(`[data-view="${tab}"]`).waitFor();
        await page.screenshot({ path: join(artifactsDir, `velto-${theme}-${tab}.png`), fullPage: true });
      }

      // A change of the system's scheme while the page runs switches the palette.
      const other = theme === 'dark' ? 'light' : 'dark';
      await page.emulateMedia({ colorScheme: other });
      await page.waitForFunction((name) => document.documentElement.dataset.theme === name, other);
      await context.close();
    });
  }

  it('lets the theme setting override the system', async () => {
    const { context, page } = await openPreview({ colorScheme: 'dark' });
    await page.locator('.role-card[data-role="client"]').click();
    await page.getByRole('button', { name: '亮色' }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await page.getByRole('button', { name: '系统' }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await context.close();
  });

  it("blocks the web view's own zoom and opens the repository from the footer", async () => {
    const { context, page } = await openPreview();
    const prevented = await page.evaluate(() => {
      const keys = [
        { key: '=', ctrlKey: true },
        { key: '0', metaKey: true },
        { key: 'x', code: 'NumpadAdd', ctrlKey: true },
        { key: '=' },
        { key: 'k', ctrlKey: true },
      ];
      const results = keys.map((init) => {
        const event = new KeyboardEvent('keydown', { ...init, cancelable: true, bubbles: true });
        document.body.dispatchEvent(event);
        return event.defaultPrevented;
      });
      const wheel = new WheelEvent('wheel', { ctrlKey: true, cancelable: true, bubbles: true });
      document.body.dispatchEvent(wheel);
      return [...results, wheel.defaultPrevented];
    });
    assert.deepEqual(prevented, [true, true, true, false, false, true]);

    await page.locator('.role-card[data-role="server"]').click();
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (...args) => {
        window.__opened.push(args);
        return null;
      };
    });
    await page.getByRole('link', { name: 'GitHub' }).click();
    await page.locator('.footer-left a').click();
    const opened = await page.evaluate(() => window.__opened);
    const href = await page.locator('.footer-github').getAttribute('href');
    assert.deepEqual(opened, [
      [href, '_blank', 'noopener,noreferrer'],
      [href, '_blank', 'noopener,noreferrer'],
    ]);
    assert.equal(page.url(), shared.server.url);
    await context.close();
  });
});
