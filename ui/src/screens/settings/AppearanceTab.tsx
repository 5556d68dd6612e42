import { setLocale, useLocale, useT, type Locale } from '../../i18n';
import { useThemeStore, type ThemeMode } from '../../theme';
import { Group } from './parts';
import { Icon } from '../../shell/Icon';

const LANGUAGES: { locale: Locale; flag: string; labelKey: string }[] = [
  { locale: 'vi', flag: '🇻🇳', labelKey: 'settings.language.vi' },
  { locale: 'en', flag: '🇬🇧', labelKey: 'settings.language.en' },
];

const THEMES: { mode: ThemeMode; icon: string }[] = [
  { mode: 'light', icon: 'light_mode' },
  { mode: 'dark', icon: 'dark_mode' },
  { mode: 'system', icon: 'computer' },
];

export function AppearanceTab() {
  const t = useT();
  const locale = useLocale();
  const mode = useThemeStore((state) => state.mode);
  const setMode = useThemeStore((state) => state.setMode);
  return (
    <>
      <Group label={t('settings.language.label')} hint={t('settings.language.hint')}>
        <div className="lang-picker">
          {LANGUAGES.map((language) => (
            <button
              key={language.locale}
              type="button"
              className={locale === language.locale ? 'lang-btn active' : 'lang-btn'}
              aria-pressed={locale === language.locale}
              data-locale={language.locale}
              onClick={() => setLocale(language.locale)}
            >
              <span className="lang-flag" aria-hidden="true">
                {language.flag}
              </span>
              {t(language.labelKey)}
            </button>
          ))}
        </div>
      </Group>
      <Group label={t('settings.theme.label')} hint={t('settings.theme.hint')}>
        <div className="theme-picker">
          {THEMES.map((theme) => (
            <button
              key={theme.mode}
              type="button"
              className={mode === theme.mode ? 'theme-card active' : 'theme-card'}
              aria-pressed={mode === theme.mode}
              data-theme-mode={theme.mode}
              onClick={() => setMode(theme.mode)}
            >
              <span className={`theme-swatch theme-swatch-${theme.mode}`} />
              <span className="theme-card-label">
                <Icon name={theme.icon} />
                {t(`settings.theme.${theme.mode}`)}
              </span>
              <span className="tiny muted">{t(`settings.theme.${theme.mode}Hint`)}</span>
            </button>
          ))}
        </div>
      </Group>
    </>
  );
}
