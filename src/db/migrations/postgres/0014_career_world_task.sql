-- Task definition of a profession's career world.
ALTER TABLE professions ADD COLUMN career_world_task JSONB;
