// Every namespace's catalogue, gathered into the two built-in catalogues. One import line and one list entry
// per namespace.
import app from './app';
import common from './common';
import nav from './nav';
import page from './page';
import sidebar from './sidebar';
import status from './status';
import time from './time';
import unit from './unit';
import api from './api';
import update from './update';
import sensitive from './sensitive';
import folderGrant from './folderGrant';
import browserInstall from './browserInstall';
import policy from './policy';
import about from './about';
import settings from './settings';
import wf from './wf';
import flowTrust from './flowTrust';
import runner from './runner';
import dash from './dash';
import exec from './exec';
import library from './library';
import rerunDelVv from './rerunDelVv';
import proxy from './proxy';
import runNotice from './runNotice';
import softAsk from './softAsk';
import desktopNotify from './desktopNotify';
import auth from './auth';
import settingsAccount from './settingsAccount';
import notifications from './notifications';
import feedback from './feedback';
import prof from './prof';
import ext from './ext';
import store from './store';
import wfPreview from './wfPreview';
import runnerPanel from './runnerPanel';
import ob from './ob';
import pageRequest from './pageRequest';
import pageLease from './pageLease';

export type Catalogue = Readonly<Record<string, string>>;
export interface NamespaceCatalogue {
  vi: Catalogue;
  en: Catalogue;
}

const NAMESPACES: NamespaceCatalogue[] = [
  app,
  common,
  nav,
  page,
  sidebar,
  status,
  time,
  unit,
  api,
  update,
  sensitive,
  folderGrant,
  browserInstall,
  policy,
  about,
  settings,
  wf,
  flowTrust,
  runner,
  dash,
  exec,
  library,
  rerunDelVv,
  proxy,
  runNotice,
  softAsk,
  desktopNotify,
  auth,
  settingsAccount,
  notifications,
  feedback,
  prof,
  ext,
  store,
  ob,
  wfPreview,
  runnerPanel,
  pageRequest,
  pageLease,
];

function gather(which: 'vi' | 'en'): Catalogue {
  return Object.assign({}, ...NAMESPACES.map((namespace) => namespace[which]));
}

export const CATALOGUES: Readonly<Record<'vi' | 'en', Catalogue>> = { vi: gather('vi'), en: gather('en') };
