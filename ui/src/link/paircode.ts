// The pair code both ends show for a desktop public key, so the user can
// compare them: six characters from the first 30 bits of a digest.
import nacl from 'tweetnacl';
import { concatBytes, utf8 } from './encoding';

// Shared with the phone's page; 18 ASCII bytes.
export const PAIR_CODE_LABEL = 'corvandel-pair-v1:';
const ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

export function pairCode(publicKey: Uint8Array): string {
  const digest = nacl.hash(concatBytes(utf8(PAIR_CODE_LABEL), publicKey));
  const top = ((digest[0] << 24) | (digest[1] << 16) | (digest[2] << 8) | digest[3]) >>> 0;
  let code = '';
  for (let group = 0; group < 6; group++) code += ALPHABET[(top >>> (27 - 5 * group)) & 31];
  return code;
}
