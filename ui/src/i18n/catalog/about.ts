// Texts of the About card.
export default {
  vi: {
    'about.tagline': 'Tự động hoá mọi thao tác trên trình duyệt.',
  },
  en: {
    'about.tagline': 'Automate everything you do in the browser.',
  },
};
