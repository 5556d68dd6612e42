// Units of the saved-time figure.
export default {
  vi: {
    'unit.seconds': 'giây',
    'unit.minutes': 'phút',
    'unit.hours': 'giờ',
  },
  en: {
    'unit.seconds': 'sec',
    'unit.minutes': 'min',
    'unit.hours': 'h',
  },
};
