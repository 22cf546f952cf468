// Cases for run.js: the real program against the fake service.
'use strict';

const path = require('node:path');

const DOT_GREEN = 'rgb(76, 175, 80)';

async function dotColours(page) {
  const dots = await page.$$eval('.status-bar > div > span:first-child', (els) => els.map((e) => getComputedStyle(e).color));
  return dots.slice(0, 2);
}

async function waitGreen(ctx, page) {
  await ctx.waitFor(async () => {
    const c = await dotColours(page);
    return c.length === 2 && c.every((x) => x === DOT_GREEN);
  }, { timeout: 10000, what: 'both status dots green' });
}

// Creates a message by clicking the empty list, types it and sends it with Control+Enter twice
// (the first validates the edit, the second sends).
async function typeAndSend(ctx, page, text) {
  await page.click('.transcription-scroll-container');
  const area = await page.waitForSelector('textarea[id^="editing-textarea-"]');
  await ctx.waitFor(async () => (await page.evaluate(() => document.activeElement && document.activeElement.tagName)) === 'TEXTAREA',
    { what: 'editor focused' });
  await area.type(text);
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('.message-item');
  // The end of the edit gives the focus back to the main screen.
  await ctx.waitFor(async () => page.evaluate(() => document.activeElement.classList.contains('main-screen')),
    { what: 'main screen focused again' });
  await page.keyboard.press('Control+Enter');
}

module.exports = [
  {
    name: 'start-up turns both status dots green and shows the default model',
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await waitGreen(ctx, page);
      const bar = await page.textContent('.status-bar');
      ctx.assert.match(bar, /LLM : Petit/);
      ctx.assert.match(bar, /Profil : Aucun profil/);
      ctx.assert.match(ctx.app.output(), /🚀 Démarrage de Parlevox\.\.\.\n[\s\S]*🚀 Démarrage de Parlevox \(App component\)\.\.\./);
    },
  },
  {
    name: 'a typed message sent with Control+Enter shows the answer rendered from Markdown',
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await waitGreen(ctx, page);
      // The fake answers with the user's text: Markdown in, HTML out.
      await typeAndSend(ctx, page, '# Titre\n\n**gras** et ~~barré~~ [lien](javascript:alert(1)) <b>brut</b>');
      const answer = await page.waitForSelector('.llm-response-content h1', { timeout: 10000 });
      ctx.assert.equal(await answer.textContent(), 'Titre');
      const content = page.locator('.llm-response-content');
      ctx.assert.equal(await content.locator('strong').textContent(), 'gras');
      ctx.assert.equal(await content.locator('del').textContent(), 'barré');
      ctx.assert.equal(await content.locator('a').count(), 0);
      ctx.assert.match(await content.textContent(), /<b>brut<\/b>/);
      ctx.assert.equal(await content.locator('b').count(), 0);
      // The sent entry left the panel; the counter reflects the context.
      await ctx.waitFor(async () => (await page.locator('.message-item').count()) === 0, { what: 'panel emptied' });
      await page.screenshot({ path: path.join(ctx.artefacts, 'main_screen.png') });
    },
  },
  {
    name: 'settings toggles and fields change parlevox_config.toml at once',
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await page.click('text=⚙ Paramètres');
      await page.waitForSelector('.settings-screen');
      const stamp = page.locator('label:has-text("Ajouter date/heure aux messages :") + div input');
      await stamp.check();
      await ctx.waitFor(() => /\[ui\][^[]*timestamp = true/.test(ctx.config()), { what: 'timestamp saved' });
      await page.locator('label:has-text("Transmettre la localisation au LLM :") + div input').check();
      const city = page.locator('label:has-text("Ville :") + div input');
      await city.fill('Lyon');
      await city.press('Tab');
      await ctx.waitFor(() => /location_city = "Lyon"/.test(ctx.config()), { what: 'city saved' });
      ctx.assert.match(ctx.config(), /transmit_location = true/);
      await page.locator('label:has-text("Activer RAG Local :") + div input').check();
      await ctx.waitFor(() => /\[rag\]\nenabled = true/.test(ctx.config()), { what: 'rag switch saved' });
      await page.waitForSelector('text=Indexer');
      await page.screenshot({ path: path.join(ctx.artefacts, 'settings_screen.png'), fullPage: true });
    },
  },
  {
    name: 'the collection list comes from the service and a tick is saved',
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await page.click('text=⚙ Paramètres');
      await page.waitForSelector('text=collection(s) sélectionnée(s)', { timeout: 10000 });
      const items = page.locator('.settings-screen input[type="checkbox"][style*="margin-top: 4px"]');
      ctx.assert.equal(await items.count(), 2);
      await items.first().check();
      await page.waitForSelector('text=1 collection(s) sélectionnée(s)');
      await ctx.waitFor(() => /etalab_selected_collection_ids = \[\s*\d+\s*\]/.test(ctx.config()),
        { what: 'selection saved' });
      ctx.assert.match(ctx.app.output(), /✅ 2 collections récupérées/);
    },
  },
  {
    name: 'the conversation reset dialog cancels and confirms',
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await waitGreen(ctx, page);
      await typeAndSend(ctx, page, 'Bonjour');
      await page.waitForSelector('.llm-response-content p', { timeout: 10000 });
      await page.click('text=RESET');
      await page.waitForSelector('text=⚠️ Confirmation de reset');
      await page.click('text=Annuler');
      await ctx.waitFor(async () => (await page.locator('text=⚠️ Confirmation de reset').count()) === 0, { what: 'closed' });
      ctx.assert.equal(await page.locator('.llm-response-container').count(), 1);
      // A click on the dimmed area closes it too.
      await page.click('text=RESET');
      await page.mouse.click(5, 5);
      await ctx.waitFor(async () => (await page.locator('text=⚠️ Confirmation de reset').count()) === 0, { what: 'closed by overlay' });
      await page.click('text=RESET');
      await page.click('text=Confirmer le reset');
      await page.waitForSelector('text=Aucune conversation. Commencez par envoyer un message au LLM.');
      ctx.assert.equal(await page.locator('.llm-response-container').count(), 0);
    },
  },
  {
    name: 'the index reset dialog cancels and confirms',
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await page.click('text=⚙ Paramètres');
      await page.locator('label:has-text("Activer RAG Local :") + div input').check();
      await page.click('.settings-screen button:text-is("RESET")');
      await page.waitForSelector('text=⚠️ Confirmer la suppression');
      await page.click('button:text-is("Annuler")');
      await ctx.waitFor(async () => (await page.locator('text=⚠️ Confirmer la suppression').count()) === 0, { what: 'closed' });
      await page.click('.settings-screen button:text-is("RESET")');
      await page.click('button:text-is("Supprimer l\'index")');
      await ctx.waitFor(async () => (await page.locator('text=⚠️ Confirmer la suppression').count()) === 0, { what: 'closed by confirm' });
      await ctx.waitFor(() => /Base RAG réinitialisée|Erreur lors du reset RAG/.test(ctx.app.output() + ctx.app.errors()),
        { what: 'reset finished', timeout: 5000 });
    },
  },
  {
    name: 'switching screens during a pending answer still ends with the answer',
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await waitGreen(ctx, page);
      await typeAndSend(ctx, page, 'Réponse attendue');
      await page.click('text=⚙ Paramètres');
      await page.waitForSelector('.settings-screen');
      await page.click('.settings-screen button:text-is("← Retour") >> nth=0');
      await page.waitForSelector('.main-screen');
      await page.waitForSelector('.llm-response-content p', { timeout: 10000 });
      ctx.assert.match(await page.textContent('.llm-response-content'), /Réponse attendue/);
      const send = page.locator('button:text-is("Envoyer [CTRL+ENTER]")');
      ctx.assert.equal(await send.isDisabled(), true);
    },
  },
];
