// Texts of the terms and policy links.
export default {
  vi: {
    'policy.settingsLabel': 'Điều khoản & chính sách',
    'policy.settingsHint': 'Cách Zolta xử lý dữ liệu của bạn và quy định khi sử dụng.',
    'policy.terms': 'Điều khoản sử dụng',
    'policy.and': 'và',
    'policy.privacy': 'Chính sách bảo mật',
  },
  en: {
    'policy.settingsLabel': 'Terms & policies',
    'policy.settingsHint': 'How Zolta handles your data and the rules of use.',
    'policy.terms': 'Terms of use',
    'policy.and': 'and',
    'policy.privacy': 'Privacy policy',
  },
};
