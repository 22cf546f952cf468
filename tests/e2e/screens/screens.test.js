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
      await page.screenshot({ path: path.join(ctx.artefacts, 'settings_screen_bottom.png') });
      await page.evaluate(() => { document.querySelector('.settings-screen').scrollTop = 0; });
      await page.screenshot({ path: path.join(ctx.artefacts, 'settings_screen.png') });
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
      await page.waitForSelector('text=⚠️ Confirmation de reset');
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
    slowAnswersMs: 1500,
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await waitGreen(ctx, page);
      await typeAndSend(ctx, page, 'Réponse attendue');
      // The answer is held back by the proxy: leave the screen meanwhile.
      ctx.assert.equal(await page.locator('.llm-response-container').count(), 0);
      await page.click('text=⚙ Paramètres');
      await page.waitForSelector('.settings-screen');
      await page.click('.settings-screen button:text-is("← Retour") >> nth=0');
      await page.waitForSelector('.main-screen');
      await page.waitForSelector('.llm-response-content p', { timeout: 10000 });
      ctx.assert.match(await page.textContent('.llm-response-content'), /Réponse attendue/);
      // The start-up ran once although the root rendered again for each screen.
      ctx.assert.equal(ctx.app.output().split('(App component)').length, 2);
      // The request ended with its completion: nothing is left generating.
      const compress = page.locator('button:text-is("COMPRESSE")');
      ctx.assert.equal(await compress.isDisabled(), true);
      await typeAndSend(ctx, page, 'Encore');
      await ctx.waitFor(async () => (await page.locator('.llm-response-container').count()) === 2,
        { what: 'second answer', timeout: 8000 });
    },
  },
  {
    name: '"+ Fichiers" attaches the files the dialog returns',
    setup: async ({ dir }) => {
      const fs = require('node:fs');
      fs.writeFileSync(path.join(dir, 'notes.txt'), 'Première note du dossier.');
      fs.writeFileSync(path.join(dir, 'liste.md'), '# Liste\n\n- un\n- deux');
      const script = path.join(dir, 'dialogs.txt');
      fs.writeFileSync(script, `files ${path.join(dir, 'notes.txt')}\t${path.join(dir, 'liste.md')}\n`);
      return { PARLEVOX_TEST_DIALOG_SCRIPT: script };
    },
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await page.click('button:text-is("+ Fichiers")');
      await ctx.waitFor(async () => (await page.locator('.message-item').count()) === 2,
        { what: 'two attached files', timeout: 8000 });
      const texts = await page.locator('.message-item').allTextContents();
      ctx.assert.match(texts[0], /notes\.txt/);
      ctx.assert.match(texts[1], /liste\.md/);
      // An attachment opens no editor of its own: the click goes on to the
      // list, which starts a new message.
      await page.locator('.message-item').first().click({ position: { x: 200, y: 10 } });
      await page.waitForSelector('#editing-textarea-container');
      ctx.assert.equal(await page.locator('.message-item').count(), 2);
      ctx.assert.equal(await page.locator('textarea').count(), 1);
    },
  },
  {
    name: 'three dropped files give three entries',
    fn: async (ctx) => {
      const page = await ctx.openApp();
      const dt = await page.evaluateHandle(() => {
        const d = new DataTransfer();
        for (const n of ['a.txt', 'b.txt', 'c.txt']) d.items.add(new File([`contenu ${n}`], n, { type: 'text/plain' }));
        return d;
      });
      await page.dispatchEvent('.transcription-panel', 'dragover', { dataTransfer: dt });
      await page.dispatchEvent('.transcription-panel', 'drop', { dataTransfer: dt });
      const names = ['a.txt', 'b.txt', 'c.txt'];
      await ctx.waitFor(async () => {
        const texts = await page.locator('.message-item').allTextContents();
        return texts.length === 3 && names.every((n) => texts.some((t) => t.includes(n)));
      }, { what: 'three entries, one per dropped file', timeout: 8000 });
      // The drops were handed on in the delivered order.
      ctx.assert.match(ctx.app.errors(),
        /📂 3 fichier\(s\) déposé\(s\)\n  - \S+\/a\.txt\n  - \S+\/b\.txt\n  - \S+\/c\.txt\n/);
    },
  },
];
