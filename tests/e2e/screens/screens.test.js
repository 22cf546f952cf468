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
  // A main screen focuses itself a moment after it is shown: an editor
  // opened before that would lose the focus in the middle of the typing.
  await ctx.waitFor(async () => page.evaluate(() => document.activeElement.classList.contains('main-screen')),
    { what: 'main screen focused' });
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

// A microphone without hardware: alsa-lib's file device reading French speech
// made by espeak-ng, over the paced capture device of testing/alsa_paced, so
// that it delivers the speech at the real rate. Returns the environment that
// points the program's alsa-lib at it.
function speechMicrophone(dir) {
  const { execFileSync } = require('node:child_process');
  const fs = require('node:fs');
  const plugin = process.env.PV_ALSA_PACED_PLUGIN;
  if (!plugin || !fs.existsSync(plugin)) throw new Error('PV_ALSA_PACED_PLUGIN does not name the built plugin: ' + plugin);
  const wav = path.join(dir, 'speech.wav');
  const raw = path.join(dir, 'in.raw');
  execFileSync('espeak-ng', ['-v', 'fr', 'Bonjour, ceci est un essai du micro, avec une phrase assez longue.', '-w', wav]);
  execFileSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw]);
  const conf = path.join(dir, 'asound.conf');
  fs.writeFileSync(conf, '</usr/share/alsa/alsa.conf>\n'
    + `pcm_type.paced { lib ${JSON.stringify(plugin)} }\n`
    + `pcm.fromfile { type file; slave.pcm { type paced } file "/dev/null"; infile ${JSON.stringify(raw)}; `
    + 'format "raw"; hint { show on; description "Micro de test" } }\n');
  return { ALSA_CONFIG_PATH: conf };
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
    name: 'the page scripts pad the list, bring the newest message into view and refill an edited message',
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await ctx.waitFor(async () => page.evaluate(() => document.activeElement.classList.contains('main-screen')),
        { what: 'main screen focused' });
      const text = 'Guillemets "x" \\ barre\nligne 2 é 🎉';
      const count = 6;
      for (let i = 0; i < count; i++) {
        // The list's own left padding: a click there never lands on a message.
        await page.click('.transcription-scroll-container', { position: { x: 4, y: 4 } });
        await ctx.waitFor(async () => (await page.evaluate(() => document.activeElement.tagName)) === 'TEXTAREA',
          { what: 'editor focused' });
        await page.keyboard.insertText(i === 0 ? text : `message ${i}`);
        await page.keyboard.press('Control+Enter');
        await ctx.waitFor(async () => (await page.locator('.message-item').count()) === i + 1, { what: `entry ${i}` });
        // The end of an edit gives the focus back a moment later: an editor
        // opened before that would lose it.
        await ctx.waitFor(async () => page.evaluate(() => document.activeElement.classList.contains('main-screen')),
          { what: `main screen focused after entry ${i}` });
      }
      const list = () => page.evaluate(() => {
        const c = document.querySelector('.transcription-scroll-container');
        const items = c.querySelectorAll('.message-item');
        const last = items[items.length - 1].getBoundingClientRect();
        return { pad: c.style.paddingBottom, height: c.clientHeight, top: c.scrollTop,
          bottom: last.bottom - c.getBoundingClientRect().top };
      });
      const first = await list();
      ctx.assert.ok(Math.abs(parseFloat(first.pad) - first.height * 0.7) < 0.01, JSON.stringify(first));
      ctx.assert.match(first.pad, /px$/);
      // The newest message ends a third of the way down the list.
      const inView = async () => {
        const l = await list();
        return l.top > 0 && Math.abs(l.bottom - 0.33 * l.height) <= 6;
      };
      await ctx.waitFor(inView, { what: 'newest message a third of the way down' });
      // Reopening the first message fills the editor with its text as stored,
      // the caret at its start.
      await page.locator('.message-item').first().locator('div').first().click();
      const editor = () => page.evaluate(() => {
        const t = document.querySelector('textarea[id^="editing-textarea-"]');
        return t && { value: t.value, start: t.selectionStart, end: t.selectionEnd,
          focused: document.activeElement === t, id: t.id };
      });
      await ctx.waitFor(async () => {
        const e = await editor();
        return e && e.value === text && e.focused && e.start === 0 && e.end === 0;
      }, { what: 'editor refilled with the stored text' });
      ctx.assert.equal((await editor()).id, 'editing-textarea-1');
      // What is typed and left behind for the settings is not kept: back on
      // the main screen the message is still open, with its stored text.
      await page.keyboard.insertText('oublié');
      await page.click('text=⚙ Paramètres');
      await page.waitForSelector('.settings-screen');
      await page.click('.settings-screen button:text-is("← Retour") >> nth=0');
      await page.waitForSelector('.main-screen');
      await ctx.waitFor(async () => {
        const e = await editor();
        return e && e.value === text;
      }, { what: 'editor refilled after the settings' });
      await ctx.waitFor(async () => page.evaluate(() => document.activeElement.classList.contains('main-screen')),
        { what: 'main screen focused on its return' });
      await page.locator('textarea').focus();
      // Ending the edit gives the focus back and brings the newest message
      // into view again.
      await page.keyboard.press('Control+Enter');
      await ctx.waitFor(async () => page.evaluate(() => document.activeElement.classList.contains('main-screen')),
        { what: 'main screen focused again' });
      await ctx.waitFor(inView, { what: 'newest message in view after the edit' });
      ctx.assert.equal((await page.locator('.message-item').first().textContent()), '✅1.' + text);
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
      await city.click();
      await page.keyboard.type('Ly');
      // While the user types, another switch renders the screen again (the
      // local retrieval rows appear); the focus stays in the field.
      await page.evaluate(() => {
        const label = [...document.querySelectorAll('label')].find((l) => l.textContent === 'Activer RAG Local :');
        const box = label.nextElementSibling.querySelector('input');
        box.checked = true;
        box.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await page.waitForSelector('text=Indexer');
      await ctx.waitFor(() => /\[rag\]\nenabled = true/.test(ctx.config()), { what: 'rag switch saved' });
      ctx.assert.equal(await city.inputValue(), 'Ly');
      ctx.assert.equal(await page.evaluate(() => document.activeElement.tagName), 'INPUT');
      ctx.assert.doesNotMatch(ctx.config(), /location_city = "Ly/);
      await page.keyboard.type('on');
      await city.press('Tab');
      await ctx.waitFor(() => /location_city = "Lyon"/.test(ctx.config()), { what: 'city saved' });
      ctx.assert.equal(await city.inputValue(), 'Lyon');
      ctx.assert.match(ctx.config(), /transmit_location = true/);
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
    name: 'a message typed while the answer is pending keeps its text when the sent one leaves the list',
    slowAnswersMs: 4000,
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await waitGreen(ctx, page);
      await typeAndSend(ctx, page, 'Première question');
      // The answer is held back: open a new message below the sent one and type in it.
      await page.click('.transcription-scroll-container', { position: { x: 4, y: 4 } });
      await ctx.waitFor(async () => (await page.locator('textarea').count()) === 1, { what: 'editor opened' });
      await ctx.waitFor(async () => (await page.evaluate(() => document.activeElement.tagName)) === 'TEXTAREA',
        { what: 'editor focused' });
      await page.keyboard.insertText('la suite');
      ctx.assert.equal(await page.locator('.llm-response-container').count(), 0);
      await page.waitForSelector('.llm-response-content p', { timeout: 10000 });
      // The sent message is gone; the editor moved up with what was typed.
      await ctx.waitFor(async () => (await page.locator('.message-item').count()) === 0, { what: 'sent message removed' });
      await page.waitForTimeout(300);
      ctx.assert.equal(await page.locator('textarea').inputValue(), 'la suite');
      await page.locator('textarea').focus();
      await page.keyboard.press('Control+Enter');
      await ctx.waitFor(async () => (await page.locator('.message-item').count()) === 1, { what: 'message validated' });
      ctx.assert.match(await page.locator('.message-item').textContent(), /la suite$/);
    },
  },
  {
    name: 'holding Control+Space records from the microphone and the transcription appears',
    setup: async ({ dir }) => speechMicrophone(dir),
    editConfig: (config) => config.replace('default_device = "Default Audio Device"', 'default_device = "fromfile"'),
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await waitGreen(ctx, page);
      // The configured device was found among the listed ones.
      await ctx.waitFor(async () => /MIC : fromfile/.test(await page.textContent('.status-bar')),
        { what: 'microphone chosen from the configuration' });
      await ctx.waitFor(async () => page.evaluate(() => document.activeElement.classList.contains('main-screen')),
        { what: 'main screen focused' });
      const record = page.locator('button:has-text("Enregistrer [CTRL+SPACE]"), button:has-text("Enregistrement...")');
      await page.keyboard.down('Control');
      await page.keyboard.down('Space');
      const t0 = Date.now();
      // The timer runs while the keys are held.
      const seconds = async () => {
        const m = /⏺ Enregistrement\.\.\. (\d+\.\d)s/.exec(await record.textContent());
        return m ? Number(m[1]) : -1;
      };
      await ctx.waitFor(async () => (await seconds()) >= 0, { what: 'recording started' });
      const first = await seconds();
      await ctx.waitFor(async () => (await seconds()) >= 1.5, { what: 'timer reaching 1.5 s', timeout: 6000 });
      ctx.assert.ok((await seconds()) > first);
      await page.keyboard.up('Space');
      await page.keyboard.up('Control');
      const held = (Date.now() - t0) / 1000;
      await ctx.waitFor(async () => (await record.textContent()).includes('🎤 Enregistrer [CTRL+SPACE]'),
        { what: 'recording stopped' });
      // The fake service answers with the size of the audio it received.
      const entry = await ctx.waitFor(async () => {
        const texts = await page.locator('.message-item').allTextContents();
        return texts.map((t) => /Transcription de (\d+) octets audio/.exec(t)).find(Boolean);
      }, { what: 'transcription entry', timeout: 10000 });
      // 16 kHz, 16-bit mono: the recording lasted about as long as the hold,
      // never the unbounded stream of an unpaced device.
      const bytes = Number(entry[1]);
      ctx.assert.ok(bytes >= 1.0 * 32000, `recorded ${bytes} bytes for ${held} s`);
      ctx.assert.ok(bytes <= (held + 0.5) * 32000 + 44, `recorded ${bytes} bytes for ${held} s`);
      ctx.assert.equal(await page.locator('.message-item').count(), 1);
      ctx.assert.match(ctx.app.output(), /✅ Capture audio démarrée/);
      await page.screenshot({ path: path.join(ctx.artefacts, 'main_screen_transcription.png') });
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
    name: 'an unreadable image whose name is not UTF-8 gives an error entry and the page stays live',
    setup: async ({ dir }) => {
      const fs = require('node:fs');
      // A folder under an image name: reading it as an image fails, and its
      // name holds a byte that is not UTF-8.
      const bad = Buffer.concat([Buffer.from(path.join(dir, 'photo-')), Buffer.from([0xff]), Buffer.from('.png')]);
      fs.mkdirSync(bad);
      const script = path.join(dir, 'dialogs.txt');
      fs.writeFileSync(script, Buffer.concat([Buffer.from('files '), bad, Buffer.from('\n')]));
      return { PARLEVOX_TEST_DIALOG_SCRIPT: script };
    },
    fn: async (ctx) => {
      const page = await ctx.openApp();
      await page.click('button:text-is("+ Fichiers")');
      await ctx.waitFor(async () => (await page.locator('.message-item').count()) === 1,
        { what: 'the error entry', timeout: 8000 });
      const text = await page.locator('.message-item').first().textContent();
      ctx.assert.match(text, /Erreur : \[Erreur\] Impossible d'encoder l'image unknown: Erreur lecture image \S*photo-\uFFFD\.png: /);
      ctx.assert.equal(await page.evaluate(() => document.documentElement.dataset.pvConnected), '1');
      // The page still answers: a click on the list opens a new message.
      await page.click('.transcription-scroll-container', { position: { x: 300, y: 150 } });
      await page.waitForSelector('#editing-textarea-container', { timeout: 5000 });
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
