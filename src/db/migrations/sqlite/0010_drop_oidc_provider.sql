-- Accounts without a password came from the removed single-sign-on login and
-- can no longer log in. Remove them with what they own, children first so the
-- foreign keys hold: codes (also those of their classes), classes, roles,
-- accounts.
DELETE FROM invite_codes
WHERE created_by IN (SELECT user_id FROM users WHERE password_hash = '')
   OR group_id IN (
        SELECT id FROM groups
        WHERE created_by IN (SELECT user_id FROM users WHERE password_hash = '')
   );
DELETE FROM groups WHERE created_by IN (SELECT user_id FROM users WHERE password_hash = '');
DELETE FROM user_roles WHERE user_id IN (SELECT user_id FROM users WHERE password_hash = '');
DELETE FROM users WHERE password_hash = '';

ALTER TABLE users DROP COLUMN provider_id;
